#include "container/uTExtension.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// The prompt message that tells our page apart from a page's own prompt().
const char* const kMarker =
    "\x01"
    "ec-native-call"
    "\x01";

// Captures window.prompt at document creation so that a page replacing it
// later cannot cut the road to the client. Arguments that are missing, null
// or undefined travel as empty text; other values as their text.
const char* const kScript = R"JS(var cef;if (!cef)  cef = {};if (!cef.exten)  cef.exten = {};
(function() {
  var nativePrompt = window.prompt.bind(window);
  var marker = '%MARKER%';
  function nativeCall(name, args) {
    var payload = [name];
    for (var i = 0; i < args.length; i++) {
      var v = args[i];
      payload.push(v === undefined || v === null ? '' : String(v));
    }
    return nativePrompt(marker, JSON.stringify(payload));
  }
  cef.exten.__defineGetter__('test_param', function() {
    var r = nativeCall('GetTestParam', []);
    return r === null ? undefined : r;
  });
  cef.exten.__defineSetter__('test_param', function(b) {
    if (b) nativeCall('SetTestParam', [b]);
  });
  cef.exten.object = function() {
    return {
      SendCmd: function(cmdName, cmdArgs) {
        var r = nativeCall('SendCmd', [cmdName, cmdArgs]);
        return r === null ? '' : r;
      }
    };
  };
  if (window !== window.top) {
    window.addEventListener('load', function() { nativeCall('%FRAMELOADEND%', []); });
  }
})();
)JS";

std::string BuildScript() {
    std::string s = kScript;
    auto put = [&s](const std::string& key, const std::string& value) {
        for (size_t p = s.find(key); p != std::string::npos; p = s.find(key, p + value.size()))
            s.replace(p, key.size(), value);
    };
    // The marker's control characters written as script escapes.
    put("%MARKER%", "\\x01ec-native-call\\x01");
    put("%FRAMELOADEND%", TExtension::FRAME_LOAD_END);
    return s;
}

}  // namespace

const std::string& TExtension::ScriptText() {
    static const std::string text = BuildScript();
    return text;
}

const std::string& TExtension::PromptMarker() {
    static const std::string marker = kMarker;
    return marker;
}

bool TExtension::DecodePayload(const std::string& APayload, std::string& AName,
                               std::vector<std::string>& AArgs) {
    QJsonParseError err{};
    QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray::fromRawData(APayload.data(), APayload.size()), &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray()) return false;
    const QJsonArray arr = doc.array();
    if (arr.isEmpty()) return false;
    AArgs.clear();
    for (qsizetype i = 0; i < arr.size(); ++i) {
        if (!arr.at(i).isString()) return false;
        std::string text = arr.at(i).toString().toStdString();
        if (i == 0)
            AName = std::move(text);
        else
            AArgs.push_back(std::move(text));
    }
    return true;
}

bool TExtension::Execute(const std::string& AName, const std::vector<std::string>& AArgs,
                         std::string& ARetVal) {
    if (AName != "SendCmd") return false;
    FCmdName = AArgs.size() > 0 ? AArgs[0] : std::string();
    FCmdArgs = AArgs.size() > 1 ? AArgs[1] : std::string();
    ARetVal = FOnSendCmd ? FOnSendCmd(FCmdName, FCmdArgs) : std::string();
    return true;
}
