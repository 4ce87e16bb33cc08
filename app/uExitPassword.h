// The invigilator's exit password of a locked seat, kept in bin/SeatLock.ini
// ([Exit] PasswordHash) as a salted PBKDF2-SHA256 digest, never in the clear:
//   pbkdf2-sha256$<iterations>$<salt, base64>$<digest, base64>
// Any thread (pure functions and file reads).
#pragma once

#include <string>

// A new digest of APlain with a fresh random salt.
std::string HashExitPassword(const std::string& APlain);
// Whether APlain matches AStored; false for a malformed or empty AStored.
bool VerifyExitPassword(const std::string& AStored, const std::string& APlain);

std::string ExitPasswordFile(const std::string& AProgramDir);
// The stored digest, "" when none is set.
std::string ReadExitPasswordHash(const std::string& AProgramDir);
bool WriteExitPasswordHash(const std::string& AProgramDir, const std::string& AHash);
