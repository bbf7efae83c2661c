// SPDX-License-Identifier: MIT
// The platform services a scenario asks for; the crypto and measurement services are there
// unless it says otherwise.
#include "scenario_platform.hpp"

namespace imagegate::scenario {

void InstallServices(ScenarioPlatform& platform, const json& services) {
  Firmware& firmware = platform.firmware;
  OnlyMembers(services, {"crypto", "measurement", "connect_policy", "tcg", "pcd_measure_partition_tables", "status_code"},
              "\"services\"");
  if (Flag(services, "crypto", true)) {
    // Counted by the platform's injector, so that its calls can be made to fail too.
    platform.crypto = std::make_unique<HostCryptoService>(&firmware.Faults());
    platform.crypto->Install(firmware);
  }
  if (Flag(services, "measurement", true)) {
    platform.measurement = std::make_unique<MeasurementServiceDouble>();
    platform.measurement->Install(firmware);
  }
  if (services.contains("connect_policy")) {
    const json& answer = services["connect_policy"];
    OnlyMembers(answer, {"verdict"}, "\"connect_policy\"");
    const std::string verdict = Text(answer, "verdict", "\"connect_policy\"");
    if (verdict != "allow" && verdict != "refuse") Fail("\"connect_policy\" verdict must be allow or refuse, not " + verdict);
    platform.policy = std::make_unique<ConnectPolicyDouble>();
    platform.policy->Answer(EFI_SUCCESS, verdict == "refuse" ? CONNECT_POLICY_REFUSE : 0);
    platform.policy->Install(firmware);
  }
  if (Flag(services, "tcg", false)) InstallTcgPresence(firmware);
  if (services.contains("pcd_measure_partition_tables")) {
    platform.pcd = std::make_unique<PcdDouble>();
    platform.pcd->SetBool(PCD_MEASURE_PARTITION_TABLES_TOKEN, Flag(services, "pcd_measure_partition_tables", false));
    platform.pcd->Install(firmware);
  }
}

}  // namespace imagegate::scenario
