// SPDX-License-Identifier: MIT
// Registration keeps measurement rows at the end; dispatch stops at the first refusal.
#include "handler_table.hpp"

#include "firmware_services.hpp"

constinit SecurityHandlerTableRecord SecurityHandlerTable = {};

void ResetSecurityHandlerTable() { SecurityHandlerTable = {}; }

namespace {

constexpr UINT32 BUFFER_FILTER_WITH_IMAGE = AUTH_OP_VERIFY | AUTH_OP_DEFER | AUTH_OP_MEASURE;
constexpr UINT32 BUFFER_FILTER_WITHOUT_IMAGE = AUTH_OP_CONNECT_POLICY | AUTH_OP_STATE;

}  // namespace

EFI_STATUS RegisterSecurityHandler(SecurityHandlerFn handler, UINT32 mask) {
  SecurityHandlerTableRecord& table = SecurityHandlerTable;
  if (table.Count == table.Capacity) {
    const UINT64 rowSize = sizeof(SecurityHandlerEntry);
    VOID* grown = ReallocatePool(table.Capacity * rowSize, (table.Capacity + SECURITY_HANDLER_TABLE_GROWTH) * rowSize,
                                 table.Entries);
    // Writing the row anyway would write past the array: the table stays as it was.
    if (grown == nullptr) {
      table.LostOperations |= mask;
      return EFI_OUT_OF_RESOURCES;
    }
    table.Entries = static_cast<SecurityHandlerEntry*>(grown);
    table.Capacity += SECURITY_HANDLER_TABLE_GROWTH;
  }

  UINT32 place = table.Count;
  if ((mask & AUTH_OP_MEASURE) != 0) {
    table.MeasureCount += 1;
  } else {
    for (UINT32 row = table.Count; row > table.Count - table.MeasureCount; --row) {
      table.Entries[row] = table.Entries[row - 1];
    }
    place = table.Count - table.MeasureCount;
    for (DispatchCursor* cursor = table.ActiveDispatch; cursor != nullptr; cursor = cursor->Outer) {
      if (place <= cursor->Row) cursor->Row += 1;
    }
  }
  table.Entries[place] = {mask, handler};
  table.Count += 1;
  return EFI_SUCCESS;
}

EFI_STATUS DispatchSecurityHandlers(UINT32 operation, UINT32 authenticationStatus,
                                    const EFI_DEVICE_PATH_PROTOCOL* file, VOID* fileBuffer, UINT64 fileSize,
                                    bool bootPolicy) {
  if (file == nullptr && fileBuffer == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 bufferFilter = fileBuffer != nullptr ? BUFFER_FILTER_WITH_IMAGE : BUFFER_FILTER_WITHOUT_IMAGE;

  const UINT32 lost = SecurityHandlerTable.LostOperations;
  if ((lost & bufferFilter) != 0 && (lost & operation) != 0) return EFI_ACCESS_DENIED;

  // Count and Entries are read afresh on every step: a handler may register further handlers,
  // and a registration moves the cursor when it moves the current row.
  DispatchCursor cursor = {0, SecurityHandlerTable.ActiveDispatch};
  SecurityHandlerTable.ActiveDispatch = &cursor;
  EFI_STATUS result = EFI_SUCCESS;
  for (; cursor.Row < SecurityHandlerTable.Count; ++cursor.Row) {
    const SecurityHandlerEntry entry = SecurityHandlerTable.Entries[cursor.Row];
    if ((entry.OperationMask & bufferFilter) == 0 || (entry.OperationMask & operation) == 0) continue;
    const EFI_STATUS status = entry.Handler(authenticationStatus, file, fileBuffer, fileSize, bootPolicy);
    if (EFI_ERROR(status)) {
      result = status;
      break;
    }
  }
  SecurityHandlerTable.ActiveDispatch = cursor.Outer;
  return result;
}
