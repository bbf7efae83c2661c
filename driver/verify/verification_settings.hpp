// What the verification reads once, when the platform signals it may start: the located crypto
// service, among the other settings of the verification handler.
#pragma once

#include "../include/crypto_service.hpp"

// Null until located; every use tests it, so a platform without the service verifies nothing.
extern CRYPTO_SERVICE_PROTOCOL* CryptoService;

void ResetVerificationSettings();
