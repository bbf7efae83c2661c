#include "verification_settings.hpp"

constinit CRYPTO_SERVICE_PROTOCOL* CryptoService = nullptr;

void ResetVerificationSettings() { CryptoService = nullptr; }
