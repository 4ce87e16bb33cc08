// Reflection-driven persistence of settings objects to XML.
//
// A settings class derives from TCfgObject and publishes a static, ordered
// table of persisted properties (name, kind, accessors). TXMLPersistent walks
// that table to read or write one child element (or attribute) per property,
// recursing into object-kind properties. Adding a setting means adding one
// table row; the reader and writer do not change.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

class TCfgObject;

enum class TPropKind { pkInteger, pkChar, pkEnumeration, pkFloat, pkSet, pkString, pkObject };

// One persisted property. Value kinds convert through text; object kinds hand
// out the nested settings object.
struct TPropInfo {
    const char* Name;
    TPropKind Kind;
    std::string (*GetText)(const TCfgObject& AObj);
    // Throws ECfgConvertError when the text does not convert to the kind.
    void (*SetText)(TCfgObject& AObj, const std::string& AText);
    TCfgObject* (*GetObject)(TCfgObject& AObj);
    const TCfgObject* (*GetConstObject)(const TCfgObject& AObj);
};

class ECfgConvertError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Base of every persisted settings class.
class TCfgObject {
  public:
    virtual ~TCfgObject() = default;
    // The persisted properties in declaration order (a static table).
    virtual const std::vector<TPropInfo>& GetPropInfos() const = 0;
};

// Snapshot of an object's persisted-property list, in declaration order.
class TPropList {
  public:
    explicit TPropList(const TCfgObject& AObj);
    int PropCount() const { return FPropCount; }
    const TPropInfo& operator[](int AIndex) const { return *FPropList[static_cast<size_t>(AIndex)]; }
    // Index of the property named exactly AName, -1 when none.
    int IndexOf(const std::string& AName) const;

  private:
    int FPropCount = 0;
    std::vector<const TPropInfo*> FPropList;
};

// Text <-> value conversions used by the property accessors. StrToInt accepts
// optional blanks around a signed decimal number, or hexadecimal with "$" or
// "0x"; anything else (including out of 32-bit range) throws ECfgConvertError.
int CfgStrToInt(const std::string& AText);
double CfgStrToFloat(const std::string& AText);

// Table-building helpers: CfgIntProp<TLocalParam, &TLocalParam::FBrowserType>("browserType").
template <class T, int T::*Field>
TPropInfo CfgIntProp(const char* AName) {
    return TPropInfo{AName,
                     TPropKind::pkInteger,
                     [](const TCfgObject& o) { return std::to_string(static_cast<const T&>(o).*Field); },
                     [](TCfgObject& o, const std::string& s) { static_cast<T&>(o).*Field = CfgStrToInt(s); },
                     nullptr,
                     nullptr};
}

template <class T, std::string T::*Field>
TPropInfo CfgStrProp(const char* AName) {
    return TPropInfo{AName,
                     TPropKind::pkString,
                     [](const TCfgObject& o) { return static_cast<const T&>(o).*Field; },
                     [](TCfgObject& o, const std::string& s) { static_cast<T&>(o).*Field = s; },
                     nullptr,
                     nullptr};
}

template <class T, class U, U* T::*Field>
TPropInfo CfgObjProp(const char* AName) {
    return TPropInfo{
        AName,
        TPropKind::pkObject,
        nullptr,
        nullptr,
        [](TCfgObject& o) -> TCfgObject* { return static_cast<T&>(o).*Field; },
        [](const TCfgObject& o) -> const TCfgObject* { return static_cast<const T&>(o).*Field; }};
}

// XML documents on disk carry their encoding in the declaration (the client's
// configuration is gb2312). These helpers convert to and from UTF-8 around
// pugixml. Both return false with a reason in AErr; they never throw.
bool LoadXmlDocument(const std::string& AFile, pugi::xml_document& ADoc, std::string& AErr,
                     unsigned AParseOptions = pugi::parse_default | pugi::parse_declaration);
// Writes ADoc (with its own declaration node) converted to the code page that
// the declaration names; atomically (temporary file + rename).
bool SaveXmlDocument(const std::string& AFile, const pugi::xml_document& ADoc, std::string& AErr,
                     unsigned AFormat = pugi::format_default);
// The file's text converted to UTF-8 from the encoding its declaration names
// (UTF-8 when none); AEncoding receives that name.
bool ReadXmlText(const std::string& AFile, std::string& AText, std::string& AEncoding, std::string& AErr);
// Writes UTF-8 XML text converted to AEncoding (UTF-8 when empty), atomically.
bool WriteXmlText(const std::string& AFile, const std::string& AText, const std::string& AEncoding,
                  std::string& AErr);
// Adds <?xml version="1.0" encoding="..."?> as the first node.
void AddXmlDeclaration(pugi::xml_document& ADoc, const char* AEncoding = "gb2312");

// Class operations only. Every operation throws std::runtime_error (or
// ECfgConvertError) on failure; callers catch and log.
class TXMLPersistent {
  public:
    static void LoadObjFromXML(const pugi::xml_node& ANode, TCfgObject& AObj);
    static void LoadObjFromXML(const std::string& AFile, TCfgObject& AObj);
    static void LoadObjFromXML(TCfgObject& AObj, const std::string& AXmlString);
    static void SaveObjToXML(pugi::xml_node ANode, const TCfgObject& AObj);
    static void SaveObjToXML(const std::string& AFile, const TCfgObject& AObj, const std::string& ARootName);
};
