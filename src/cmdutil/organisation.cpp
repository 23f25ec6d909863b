/*
 * Fetches one organisation by its id and adds advice to a not-found answer, while other errors
 * pass through as they came.
 */
#include "cmdutil/organisation.h"

namespace vyra::cmdutil {

Result<platform::products_v1::Organisation> GetOrganisation(const Context& ctx,
                                                            platform::ProductsClient& client,
                                                            console::Console& console,
                                                            const std::string& org_id,
                                                            std::string_view noun) {
  platform::products_v1::GetOrganisationRequest request;
  // Takes the bare id: "acme" becomes "organisations/acme", and a full resource name would get the
  // prefix twice.
  request.set_name("organisations/" + org_id);
  auto organisation = client.GetOrganisation(ctx, request);
  if (!organisation) {
    if (organisation.error().code() == StatusCode::kNotFound) {
      // The service's own text stays in front, so the advice adds to the answer and hides nothing.
      return Error::Wrap(organisation.error(),
                         fmt::format("{}: please verify you have selected the correct {}",
                                     organisation.error().Text(), noun));
    }
    return organisation.error();
  }
  console.DebugPrinter().Printf("GetOrganisation:\n{}\n", organisation->DebugString());
  return organisation;
}

}  // namespace vyra::cmdutil
