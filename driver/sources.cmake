# The driver's sources, shared by the host library and the PE32+ build so both compile the same list.
set(IMAGEGATE_DRIVER_SOURCES
  dispatch/entry_point.cpp
  dispatch/firmware_services.cpp
  dispatch/handler_table.cpp
  dispatch/security_protocols.cpp
  text/device_path.cpp
  text/print_engine.cpp
  text/print_output.cpp
  text/status_text.cpp
  verify/efi_time.cpp
  verify/execution_info.cpp
  verify/image_digest.cpp
  verify/signature_db.cpp
  verify/verification_failure.cpp
  verify/verification_settings.cpp
)
