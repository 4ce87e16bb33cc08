/*
 * Produces and checks digests of the form scheme$iterations$salt$digest. The file functions read
 * and write that string under [Exit] PasswordHash of SeatLock.ini in the given program directory.
 * HashExitPassword and VerifyExitPassword share Derive, so both sides compute the digest the same
 * way.
 */
#include "app/uExitPassword.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QRandomGenerator>

#include <cstdlib>

#include "foundation/uCommFunc.h"
#include "foundation/uIniFile.h"

namespace {

constexpr int kIterations = 100000;
constexpr int kSaltBytes = 16;
constexpr int kDigestBytes = 32;
constexpr const char* kScheme = "pbkdf2-sha256";

QByteArray Derive(const std::string& APlain, const QByteArray& ASalt, int AIterations) {
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, QByteArray::fromStdString(APlain),
                                              ASalt, AIterations, kDigestBytes);
}

}  // namespace

std::string HashExitPassword(const std::string& APlain) {
    QByteArray salt(kSaltBytes, '\0');
    // Fills the 16 salt bytes as four 32-bit random words.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(salt.data()), kSaltBytes / 4);
    return std::string(kScheme) + "$" + std::to_string(kIterations) + "$" + salt.toBase64().toStdString() +
           "$" + Derive(APlain, salt, kIterations).toBase64().toStdString();
}

bool VerifyExitPassword(const std::string& AStored, const std::string& APlain) {
    const std::vector<std::string> parts = SplitByDelimiter(AStored, "$");
    if (parts.size() != 4 || parts[0] != kScheme) return false;
    char* end = nullptr;
    const long iterations = std::strtol(parts[1].c_str(), &end, 10);
    // Rejects counts with trailing characters, such as "100000x", and counts outside 1 to
    // 10,000,000, so a stored value cannot make a check run without bound.
    if (parts[1].empty() || *end != '\0' || iterations < 1 || iterations > 10000000) return false;
    const QByteArray salt = QByteArray::fromBase64(QByteArray::fromStdString(parts[2]));
    const QByteArray want = QByteArray::fromBase64(QByteArray::fromStdString(parts[3]));
    // A digest that does not decode to exactly 32 bytes is refused, so the comparison loop never
    // reads past want.
    if (salt.isEmpty() || want.size() != kDigestBytes) return false;
    // Uses the stored count rather than kIterations, so digests made with another count still
    // verify.
    const QByteArray got = Derive(APlain, salt, static_cast<int>(iterations));
    // Constant time: a wrong guess tells nothing about how close it was.
    unsigned diff = 0;
    for (int i = 0; i < kDigestBytes; ++i) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
    return diff == 0;
}

std::string ExitPasswordFile(const std::string& AProgramDir) {
    return AProgramDir + "SeatLock.ini";
}

std::string ReadExitPasswordHash(const std::string& AProgramDir) {
    return TIniFile(ExitPasswordFile(AProgramDir)).ReadString("Exit", "PasswordHash", "");
}

bool WriteExitPasswordHash(const std::string& AProgramDir, const std::string& AHash) {
    return TIniFile(ExitPasswordFile(AProgramDir)).WriteString("Exit", "PasswordHash", AHash);
}
