#pragma once

#include <QString>

#include <cstdint>
#include <functional>

// Draws the accessory's setup code, setup identifier and device identifier.
// Every draw comes from `uniform`, which returns a number in [low, high];
// by default the secure generator of HapCrypto::randomBelow.
namespace HapSetupCode {

using Uniform = std::function<std::uint64_t(std::uint64_t low, std::uint64_t high)>;
std::uint64_t secureUniform(std::uint64_t low, std::uint64_t high);

// "XXX-XX-XXX", never one of the codes the protocol forbids.
QString generateCode(const Uniform &uniform = secureUniform);
bool isForbidden(const QString &code);
// Strictly three digits, "-", two digits, "-", three digits.
bool isWellFormed(const QString &code);

// Four characters of upper-case base 36.
QString generateSetupId(const Uniform &uniform = secureUniform);
bool isWellFormedSetupId(const QString &setupId);

// Six random bytes as "AA:BB:CC:DD:EE:FF".
QString generateDeviceId(const Uniform &uniform = secureUniform);
bool isWellFormedDeviceId(const QString &deviceId);

} // namespace HapSetupCode
