# Settings of the build: every address, host, bucket, client identity and
# pinned key the program uses. Each is a cache variable (override with -D at
# configure time) and each can be overridden again at run time by the
# environment variable of the same name.
#
# "{deployment}" in a service host stands for VYRA_DEPLOYMENT_HASH.
set(VYRA_BUILD_SETTINGS
  "VYRA_VERSION|4.0.266|public"
  "VYRA_DEPLOYMENT_HASH|d7f3a91|public"
  "VYRA_DBD_HOST|dbd-{deployment}.os.vyra.build|public"
  "VYRA_PRODUCTS_HOST|products-{deployment}.os.vyra.build|public"
  "VYRA_GEN_HOST|gen-{deployment}.os.vyra.build|public"
  "VYRA_GENLITE_HOST|gen.cl.vyra.build|public"
  "VYRA_TEMPLATES_HOST|templates-{deployment}.os.vyra.build|public"
  "VYRA_CA_FILE||public"
  "VYRA_GOOGLE_ACCOUNTS_URL|https://accounts.google.com|public"
  "VYRA_GOOGLE_TOKEN_URL|https://oauth2.googleapis.com|public"
  "VYRA_GOOGLE_ISSUER|https://accounts.google.com|public"
  "VYRA_LOOPBACK_CLIENT_ID|vyra-cli-loopback.apps.googleusercontent.com|public"
  "VYRA_LOOPBACK_CLIENT_SECRET||secret"
  "VYRA_CODEPAGE_CLIENT_ID|vyra-cli-codepage.apps.googleusercontent.com|public"
  "VYRA_CODEPAGE_CLIENT_SECRET||secret"
  "VYRA_CLI_WEB_URL|https://cli.vyra.build|public"
  "VYRA_PUBLIC_WEBSITE_URL|https://vyra.build|public"
  "VYRA_CSR_SSH_HOST|source.developers.google.com|public"
  "VYRA_CSR_HOST_KEY||public"
  "VYRA_CSR_WEB_URL|https://source.cloud.google.com|public"
  "VYRA_CONSOLE_URL|https://console.vyra.build|public"
  "VYRA_CLOUD_CONSOLE_URL|https://console.cloud.google.com|public"
  "VYRA_STORAGE_API_URL|https://storage.googleapis.com|public"
  "VYRA_STORAGE_DOWNLOAD_URL|https://storage.googleapis.com|public"
  "VYRA_RELEASE_BUCKET|vyra-cli-releases|public"
  "VYRA_RELEASE_PUBLIC_KEY||public"
  "VYRA_GOOGLEAPIS_REPO_URL|https://github.com/googleapis/googleapis.git|public"
  "VYRA_PLATFORM_MODULE_DOMAIN|vyra.build|public"
  "VYRA_PLATFORM_DOMAIN|vyra.build|public"
  "VYRA_TFVARS_DOCS_URL|https://docs.vyra.build/deploy/variables|public"
  "VYRA_DASHBOARD_DOMAIN|dashboard.example.vyra.build|public"
  "VYRA_SERVICE_ACCOUNT_NAME|vyra-deployer|public"
  "VYRA_SERVICE_ACCOUNT_DOMAIN|iam.gserviceaccount.com|public"
)

set(VYRA_BUILD_SETTING_ROWS "")
foreach(entry IN LISTS VYRA_BUILD_SETTINGS)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 default_value)
  list(GET fields 2 visibility)
  set(${name} "${default_value}" CACHE STRING "build setting ${name}")
  if(visibility STREQUAL "secret")
    set(secret "true")
  else()
    set(secret "false")
  endif()
  # Raw string literals keep every value exactly as given.
  string(APPEND VYRA_BUILD_SETTING_ROWS
    "    {\"${name}\", R\"vyra(${${name}})vyra\", ${secret}},\n")
endforeach()

set(VYRA_BUILD_SETTINGS_INCLUDE ${CMAKE_BINARY_DIR}/generated/build_settings)
configure_file(${CMAKE_SOURCE_DIR}/src/settings/build_defaults.h.in
               ${VYRA_BUILD_SETTINGS_INCLUDE}/settings/build_defaults.h @ONLY)
