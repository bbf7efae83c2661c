// SPDX-License-Identifier: MIT
// Doubles of the platform services behind the measured-boot and connect-policy handlers: a
// measurement service that records every call with a copy of its device path, a connect-policy
// service with a scripted answer, the TCG protocol's presence and the PCD protocol's booleans.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "driver/include/platform_services.hpp"
#include "driver/include/protocols.hpp"

namespace imagegate {

class Firmware;

using DevicePathBytes = std::vector<uint8_t>;

// The device path's bytes up to and including its end node's header; empty for a null path.
DevicePathBytes CopyDevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL* path);

class MeasurementServiceDouble {
 public:
  struct Call {
    enum Kind { Image, PartitionTable } kind;
    const void* buffer;
    UINT64 size;
    UINT64 loadAddress;
    UINT16 imageType;
    bool hasPath;
    DevicePathBytes path;
    bool reservedNull = true;  // both reserved arguments of MeasureImage were null
  };

  MeasurementServiceDouble();
  ~MeasurementServiceDouble();
  MeasurementServiceDouble(const MeasurementServiceDouble&) = delete;
  MeasurementServiceDouble& operator=(const MeasurementServiceDouble&) = delete;

  EFI_STATUS Install(Firmware& firmware);
  // What MeasurePartitionTable answers.
  void AnswerPartitionTables(EFI_STATUS status) { partitionStatus_ = status; }
  const std::vector<Call>& Calls() const { return calls_; }
  // While set, the calls of every measurement double are also appended here: a test that
  // compares whole runs of scenarios, which own their doubles, reads them after the run.
  static void AlsoRecordCallsIn(std::vector<Call>* log) { log_ = log; }

 private:
  static EFI_STATUS EFIAPI MeasureImage(VOID*, const VOID* buffer, UINT64 size, UINT64 loadAddress, UINT16 imageType,
                                        VOID*, const EFI_DEVICE_PATH_PROTOCOL* path);
  static EFI_STATUS EFIAPI MeasurePartitionTable(const EFI_DEVICE_PATH_PROTOCOL* disk);

  void Record(Call call);

  static inline MeasurementServiceDouble* active_ = nullptr;
  static inline std::vector<Call>* log_ = nullptr;
  MEASUREMENT_SERVICE_PROTOCOL protocol_;
  EFI_STATUS partitionStatus_ = EFI_SUCCESS;
  std::vector<Call> calls_;
};

class ConnectPolicyDouble {
 public:
  ConnectPolicyDouble();
  EFI_STATUS Install(Firmware& firmware);
  void Answer(EFI_STATUS status, UINT32 verdict) {
    status_ = status;
    verdict_ = verdict;
  }
  const std::vector<DevicePathBytes>& Queries() const { return queries_; }

 private:
  struct Binding {
    CONNECT_POLICY_SERVICE_PROTOCOL protocol;
    ConnectPolicyDouble* owner;
  };
  static EFI_STATUS EFIAPI QueryConnectPolicy(CONNECT_POLICY_SERVICE_PROTOCOL* self,
                                              const EFI_DEVICE_PATH_PROTOCOL* path, UINT32* verdict);

  Binding binding_;
  EFI_STATUS status_ = EFI_SUCCESS;
  UINT32 verdict_ = 0;
  std::vector<DevicePathBytes> queries_;
};

// Installs an interface under EFI_TCG_PROTOCOL_GUID; nothing of it is ever called.
EFI_STATUS InstallTcgPresence(Firmware& firmware);

// A PCD protocol whose boolean getter answers from a table (false for any other token); the
// other members are never reached by the driver.
class PcdDouble {
 public:
  PcdDouble();
  ~PcdDouble();
  PcdDouble(const PcdDouble&) = delete;
  PcdDouble& operator=(const PcdDouble&) = delete;

  EFI_STATUS Install(Firmware& firmware);
  void SetBool(UINTN token, bool value) { booleans_[token] = value; }

 private:
  static BOOLEAN EFIAPI GetBool(UINTN token);

  static inline PcdDouble* active_ = nullptr;
  PCD_PROTOCOL protocol_;
  std::map<UINTN, bool> booleans_;
};

}  // namespace imagegate
