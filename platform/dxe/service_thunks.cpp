// SPDX-License-Identifier: MIT
// Table members the driver never calls stay null: a call through one would be a fault to find.
#include "service_thunks.hpp"

#include <cstring>

#include "firmware.hpp"

namespace imagegate {

namespace {

// More pairs than any real call passes: a missing terminator must not walk the stack for ever.
constexpr int MAX_PROTOCOL_PAIRS = 64;

EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) { return Firmware::Current().Events().Raise(NewTpl); }

VOID EFIAPI RestoreTPL(EFI_TPL OldTpl) { Firmware::Current().Events().Restore(OldTpl); }

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  return Firmware::Current().PoolServices().Allocate(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI FreePool(VOID* Buffer) { return Firmware::Current().PoolServices().Free(Buffer); }

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                              EFI_EVENT* Event) {
  return Firmware::Current().Events().Create(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  return Firmware::Current().Events().Create(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index) {
  return Firmware::Current().WaitForEvent(NumberOfEvents, Event, Index);
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) { return Firmware::Current().Events().Signal(Event); }

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) { return Firmware::Current().Events().Close(Event); }

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  if (Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return Firmware::Current().Protocols().Install(Handle, {{*Protocol, Interface}});
}

// The driver's look-ups, variable reads and writes are counted fault-injection calls; an injected
// failure is one the real service may give, and leaves no interface or data behind.
bool InjectedFailure() { return Firmware::Current().Faults().NextCallFails(); }

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
  if (InjectedFailure()) {
    if (Interface != nullptr) *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  return Firmware::Current().Protocols().HandleProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration) {
  return Firmware::Current().Protocols().RegisterProtocolNotify(Protocol, Event, Registration);
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                               UINTN* BufferSize, EFI_HANDLE* Buffer) {
  return Firmware::Current().Protocols().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
}

EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                   EFI_HANDLE* Device) {
  return Firmware::Current().Protocols().LocateDevicePath(Protocol, DevicePath, Device);
}

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID* Guid, VOID* Table) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  return Firmware::Current().InstallConfigurationTable(*Guid, Table);
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                     UINTN* NoHandles, EFI_HANDLE** Buffer) {
  return Firmware::Current().Protocols().LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  if (InjectedFailure()) {
    if (Interface != nullptr) *Interface = nullptr;
    return EFI_NOT_FOUND;
  }
  return Firmware::Current().Protocols().LocateProtocol(Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  std::vector<ProtocolInstance> instances;
  EFI_VA_LIST args;
  EFI_VA_START(args, Handle);
  for (int pair = 0;; ++pair) {
    const EFI_GUID* protocol = EFI_VA_ARG(args, const EFI_GUID*);
    if (protocol == nullptr) break;
    void* interface = EFI_VA_ARG(args, void*);
    if (pair == MAX_PROTOCOL_PAIRS) {
      EFI_VA_END(args);
      return EFI_INVALID_PARAMETER;
    }
    instances.push_back({*protocol, interface});
  }
  EFI_VA_END(args);
  return Firmware::Current().Protocols().Install(Handle, instances);
}

VOID EFIAPI CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  if (Length != 0) std::memmove(Destination, Source, Length);
}

VOID EFIAPI SetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  if (Size != 0) std::memset(Buffer, Value, Size);
}

EFI_STATUS EFIAPI GetTime(EFI_TIME* Time, EFI_TIME_CAPABILITIES* /*Capabilities*/) {
  return Firmware::Current().GetTime(Time);
}

EFI_STATUS EFIAPI GetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                              UINTN* DataSize, VOID* Data) {
  if (VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  if (InjectedFailure()) return EFI_DEVICE_ERROR;
  return Firmware::Current().Variables().GetVariable(VariableName, *VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI SetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                              UINTN DataSize, const VOID* Data) {
  if (VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  if (InjectedFailure()) return EFI_DEVICE_ERROR;
  return Firmware::Current().Variables().SetVariable(VariableName, *VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                   const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data) {
  return Firmware::Current().ReportStatusCode(Type, Value, Instance, CallerId, Data);
}

}  // namespace

void FillBootServices(EFI_BOOT_SERVICES& table) {
  std::memset(&table, 0, sizeof table);
  table.Hdr.Signature = 0x56524553544f4f42ULL;  // "BOOTSERV"
  table.Hdr.HeaderSize = sizeof table;
  table.RaiseTPL = RaiseTPL;
  table.RestoreTPL = RestoreTPL;
  table.AllocatePool = AllocatePool;
  table.FreePool = FreePool;
  table.CreateEvent = CreateEvent;
  table.WaitForEvent = WaitForEvent;
  table.SignalEvent = SignalEvent;
  table.CloseEvent = CloseEvent;
  table.InstallProtocolInterface = InstallProtocolInterface;
  table.HandleProtocol = HandleProtocol;
  table.RegisterProtocolNotify = RegisterProtocolNotify;
  table.LocateHandle = LocateHandle;
  table.LocateDevicePath = LocateDevicePath;
  table.InstallConfigurationTable = InstallConfigurationTable;
  table.LocateHandleBuffer = LocateHandleBuffer;
  table.LocateProtocol = LocateProtocol;
  table.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  table.CopyMem = CopyMem;
  table.SetMem = SetMem;
  table.CreateEventEx = CreateEventEx;
}

void FillRuntimeServices(EFI_RUNTIME_SERVICES& table) {
  std::memset(&table, 0, sizeof table);
  table.Hdr.Signature = 0x56524553544e5552ULL;  // "RUNTSERV"
  table.Hdr.HeaderSize = sizeof table;
  table.GetTime = GetTime;
  table.GetVariable = GetVariable;
  table.SetVariable = SetVariable;
}

EFI_STATUS_CODE_PROTOCOL StatusCodeProtocol() { return {ReportStatusCode}; }

}  // namespace imagegate
