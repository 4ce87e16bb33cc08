/*
 * Builds a private seat installation from a built seat tree and tunes it for an unattended run.
 * The constructor checks that the source has the client program and the demo paper, then wipes and
 * refills the destination. It turns on client scoring in ExamClient.config and points the sound
 * library at a virtual capture file. MicSpeaks fills that file, mic.wav, from either the copied
 * spoken sample or a generated second of silence. ConfigValue rereads the configuration on every
 * call, so it sees what the constructor wrote.
 */
#include "tools/autopilot/uSeatCopy.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode, so line endings reach the editors unchanged.
std::string ReadAll(const std::string& AFile) {
    std::ifstream in(AFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const std::string& AFile, const std::string& AText) {
    // The text goes to a sibling ".tmp" file that is then renamed over the target, so readers
    // never see a half-written file; the inner block closes the stream before the rename.
    const std::string tmp = AFile + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << AText;
        if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    fs::rename(tmp, AFile);
}

// Sets the text of <AName> in an XML-ish settings file (first occurrence).
void SetElement(std::string& AText, const std::string& AName, const std::string& AValue) {
    const std::string open = "<" + AName + ">", close = "</" + AName + ">";
    const auto b = AText.find(open);
    // The closing tag is searched only after the opening one, and b stays npos when the opening
    // tag is missing, so one check covers both cases. For example, "<a>1</a>" with value 2 gives
    // b=0 and e=4, and replacing 1 character at 3 yields "<a>2</a>".
    const auto e = b == std::string::npos ? b : AText.find(close, b);
    if (e == std::string::npos) throw std::runtime_error("no " + AName + " in the configuration");
    AText.replace(b + open.size(), e - b - open.size(), AValue);
}

// Sets key=value in section [ASection] of an INI text, adding what is missing.
void SetIni(std::string& AText, const std::string& ASection, const std::string& AKey,
            const std::string& AValue) {
    std::istringstream in(AText);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::string section;
    // -1 means no line of the section was seen, 0 or more is the last line inside it, and -2 means
    // the key was found and replaced.
    int sectionEnd = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string l = lines[i];
        // The carriage return is dropped only from this working copy used for comparison.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty() && l.front() == '[') {
            section = l;
            continue;
        }
        if (section != "[" + ASection + "]") continue;
        sectionEnd = static_cast<int>(i);
        // A prefix test on "Key=", so a line written as "Key = value" does not match.
        if (l.rfind(AKey + "=", 0) == 0) {
            lines[i].assign(AKey).append("=").append(AValue);
            sectionEnd = -2;
            break;
        }
    }
    if (sectionEnd == -1) {
        lines.push_back("[" + ASection + "]");
        lines.push_back(AKey + "=" + AValue);
    } else if (sectionEnd >= 0) {
        lines.insert(lines.begin() + sectionEnd + 1, AKey + "=" + AValue);
    }
    AText.clear();
    // Every line is rejoined with "\n", so the result always ends in a newline.
    for (const auto& l : lines) AText += l + "\n";
}

// One second of digital silence, 16 kHz mono 16-bit PCM.
std::string SilentWav() {
    // 16000 samples of 2 bytes each give 32000 data bytes.
    const uint32_t rate = 16000, bytes = rate * 2;
    std::string w;
    auto u32 = [&w](uint32_t v) {
        for (int i = 0; i < 4; ++i) w += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&w](uint16_t v) {
        w += static_cast<char>(v & 0xff);
        w += static_cast<char>(v >> 8);
    };
    w += "RIFF";
    // The RIFF size is 36 header bytes plus the data: 36036.
    u32(36 + bytes);
    w += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    // The byte rate is 32000 per second for mono 16-bit audio, and the block align that follows is
    // 2.
    u32(rate * 2);
    u16(2);
    u16(16);
    w += "data";
    u32(bytes);
    w.append(bytes, '\0');
    return w;
}

}  // namespace

TSeatCopy::TSeatCopy(const std::string& ASeat, const std::string& AFolder) {
    // The trailing slash lets later paths be joined by plain concatenation.
    const std::string seat = fs::path(ASeat).lexically_normal().string() + "/";
    if (!fs::is_regular_file(seat + "bin/ExamClient"))
        throw std::runtime_error("no built seat at " + seat + " (bin/ExamClient missing)");
    if (!fs::is_regular_file(seat + "examdata/Default_Paper.oee"))
        throw std::runtime_error("no demo paper in " + seat + "examdata");
    FRoot = fs::absolute(fs::path(AFolder) / "seat").lexically_normal().string() + "/";
    fs::remove_all(FRoot);
    for (const char* dir : {"bin", "kernel", "modules", "theme", "examdata", "log", "temp", "plguins"})
        fs::create_directories(FRoot + dir);
    for (const auto& entry : fs::directory_iterator(seat + "bin")) {
        const std::string name = entry.path().filename().string();
        // Files the client writes while it runs are not the installation's.
        if (name == "ExamClientInfo.dat" || name == "ShellPolicy.ini") continue;
        // Links are recreated with the same target text rather than copied as files.
        if (entry.is_symlink())
            fs::create_symlink(fs::read_symlink(entry.path()), Bin() + name);
        else if (entry.is_regular_file())
            fs::copy_file(entry.path(), Bin() + name);
    }
    fs::copy(seat + "kernel", FRoot + "kernel", fs::copy_options::recursive);
    // Logs from the source kernel are not carried into the copy.
    fs::remove_all(FRoot + "kernel/log");
    fs::create_directories(FRoot + "kernel/log");
    fs::copy(seat + "theme", FRoot + "theme", fs::copy_options::recursive);
    fs::copy(seat + "modules", FRoot + "modules", fs::copy_options::recursive);
    fs::copy_file(seat + "examdata/Default_Paper.oee", FRoot + "examdata/Default_Paper.oee");

    // Client scoring, so that the run ends with scores.
    std::string cfg = ReadAll(Bin() + "ExamClient.config");
    SetElement(cfg, "isEvalMode", "2");
    WriteAll(Bin() + "ExamClient.config", cfg);

    // The virtual sound device, its microphone a file this run can switch.
    const std::string kernel = FRoot + "kernel/";
    if (fs::is_regular_file(kernel + "virtual_mic.wav"))
        fs::copy_file(kernel + "virtual_mic.wav", kernel + "mic_voice.wav",
                      fs::copy_options::overwrite_existing);
    else
        throw std::runtime_error("no spoken sample kernel/virtual_mic.wav in " + seat);
    WriteAll(kernel + "mic_silence.wav", SilentWav());
    std::string ini = ReadAll(kernel + "sndUtil.ini");
    SetIni(ini, "Device", "Backend", "virtual");
    SetIni(ini, "Virtual", "CaptureFile", "mic.wav");
    SetIni(ini, "Virtual", "CaptureLoop", "1");
    SetIni(ini, "Virtual", "FailOpen", "0");
    SetIni(ini, "Virtual", "FailAfterMs", "0");
    WriteAll(kernel + "sndUtil.ini", ini);
    MicSpeaks(true);
}

void TSeatCopy::MicSpeaks(bool ASpeaking) {
    const std::string kernel = FRoot + "kernel/";
    // The library reads the file when a recording opens the device: the
    // switch is one rename, never a half-written file.
    fs::copy_file(kernel + (ASpeaking ? "mic_voice.wav" : "mic_silence.wav"), kernel + "mic.wav.new",
                  fs::copy_options::overwrite_existing);
    fs::rename(kernel + "mic.wav.new", kernel + "mic.wav");
    FSpeaking = ASpeaking;
}

std::string TSeatCopy::ConfigValue(const std::string& AName) const {
    const std::string cfg = ReadAll(Bin() + "ExamClient.config");
    const std::string open = "<" + AName + ">", close = "</" + AName + ">";
    const auto b = cfg.find(open);
    const auto e = b == std::string::npos ? b : cfg.find(close, b);
    // Returns an empty string when either tag is missing.
    return e == std::string::npos ? std::string() : cfg.substr(b + open.size(), e - b - open.size());
}

std::string TSeatCopy::ExamineeNumber(const std::string& APostfix) const {
    return ConfigValue("examIdPrefix") + APostfix;
}
