// INI profile files as Windows reads and writes them: case-insensitive section
// and key names, blanks around names and values ignored, matching quotes
// around a value stripped, ';' comment lines kept. A write changes only its
// own key: other keys, sections, comments and their order survive, and the
// file is replaced atomically (temporary file + rename).
//
// Text is UTF-8 in the program. A file that is not valid UTF-8 is read as the
// system ANSI code page (GBK) and written back in it.
#pragma once

#include <string>
#include <vector>

class TIniFile {
  public:
    // Reads the file now; a missing file reads as empty.
    explicit TIniFile(std::string AFileName);

    const std::string& FileName() const { return FFileName; }
    // Whether the file existed at the last (re)load.
    bool Exists() const { return FExists; }
    void Reload();

    std::string ReadString(const std::string& Section, const std::string& Ident,
                           const std::string& Default) const;
    // Decimal, or hexadecimal with "0x"/"$"; Default when absent or not a number.
    int ReadInteger(const std::string& Section, const std::string& Ident, int Default) const;
    bool ReadBool(const std::string& Section, const std::string& Ident, bool Default) const;

    // Each write re-reads the file, changes one key and saves; false (logged)
    // when the file cannot be written.
    bool WriteString(const std::string& Section, const std::string& Ident, const std::string& Value);
    bool WriteInteger(const std::string& Section, const std::string& Ident, int Value);
    bool WriteBool(const std::string& Section, const std::string& Ident, bool Value);
    bool DeleteKey(const std::string& Section, const std::string& Ident);
    bool EraseSection(const std::string& Section);

    std::vector<std::string> ReadSections() const;
    // Key names of a section in file order.
    std::vector<std::string> ReadSection(const std::string& Section) const;
    bool SectionExists(const std::string& Section) const;
    bool ValueExists(const std::string& Section, const std::string& Ident) const;

  private:
    struct TLine {
        enum Kind { lkOther, lkSection, lkKey } Kind = lkOther;
        std::string Raw;    // the line as read (without its line end)
        std::string Name;   // section or key name, trimmed
        std::string Value;  // key value, trimmed and unquoted
    };

    void Parse(const std::string& AText);
    bool Save();
    // Index of the section header line, -1 when absent.
    int FindSection(const std::string& Section) const;
    // Index of the key line inside the section starting at ASecLine, -1 when absent.
    int FindKey(int ASecLine, const std::string& Ident) const;
    // One past the last line of the section starting at ASecLine.
    int SectionEnd(int ASecLine) const;

    std::string FFileName;
    bool FExists = false;
    bool FAnsi = false;  // the file is in the ANSI code page rather than UTF-8
    std::string FLineEnd = "\r\n";
    std::vector<TLine> FLines;
};

// Writes one integer into an INI file (created when missing; other sections
// and keys survive). False when the file cannot be written.
// Writes AData to AFile through a temporary file in the same folder, fsync and
// a rename, so a reader never sees half a file. False with AErr set on failure.
bool WriteFileAtomic(const std::string& AFile, const std::string& AData, std::string& AErr);

// An INI integer: decimal, or hexadecimal with "$" or "0x" ("$FFFFFFFF" is -1),
// blanks around it ignored. False (AValue untouched) for anything else.
bool ParseIniInt(const std::string& AText, int& AValue);

bool WriteIniInteger(const std::string& FileName, const std::string& Section, const std::string& Ident,
                     int Value);
