#ifndef VYRA_CMDUTIL_ORGANISATION_H_
#define VYRA_CMDUTIL_ORGANISATION_H_

#include <string>
#include <string_view>

#include "console/console.h"
#include "platform/clients.h"
#include "util/context.h"
#include "util/error.h"

namespace vyra::cmdutil {

// Gets "organisations/<org_id>" and prints it as a debug line. A not-found
// answer gets the advice to check the selected organisation, spelt `noun` as
// the calling command always has ("Organisation" or "organisation").
Result<platform::products_v1::Organisation> GetOrganisation(const Context& ctx,
                                                            platform::ProductsClient& client,
                                                            console::Console& console,
                                                            const std::string& org_id,
                                                            std::string_view noun);

}  // namespace vyra::cmdutil

#endif  // VYRA_CMDUTIL_ORGANISATION_H_
