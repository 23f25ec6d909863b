#ifndef VYRA_EMULATOR_PLATFORM_SERVICES_H_
#define VYRA_EMULATOR_PLATFORM_SERVICES_H_

// The five platform services. Each call passes the gate (log, token, fault
// switches) and is then answered by the platform.

#include <memory>
#include <vector>

#include "emulator/gate.h"
#include "emulator/platform.h"
#include "emulator/rpc_service.h"
#include "util/error.h"

namespace vyra::emulator {

// The services, ready to be registered with a server; they answer as long as
// `gate` and `platform` live.
Result<std::vector<std::unique_ptr<RpcService>>> NewPlatformServices(Gate& gate,
                                                                     Platform& platform);

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_PLATFORM_SERVICES_H_
