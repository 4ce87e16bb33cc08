#include "container/uTExtension.h"

#include <QString>
#include <QStringView>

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
    var payload = name.length + ':' + name;
    for (var i = 0; i < args.length; i++) {
      var v = args[i];
      v = (v === undefined || v === null) ? '' : String(v);
      payload += v.length + ':' + v;
    }
    return nativePrompt(marker, payload);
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

bool TExtension::DecodePayload(const QString& APayload, std::string& AName, std::vector<std::string>& AArgs) {
    // Fields: <length in UTF-16 units> ':' <text>, repeated; the first is the name.
    AArgs.clear();
    const QStringView all(APayload);
    qsizetype pos = 0;
    bool first = true;
    while (pos < all.size()) {
        const qsizetype colon = all.indexOf(u':', pos);
        if (colon <= pos) return false;
        bool ok = false;
        const qlonglong len = all.sliced(pos, colon - pos).toLongLong(&ok);
        if (!ok || len < 0 || len > all.size() - colon - 1) return false;
        std::string text = all.sliced(colon + 1, len).toString().toStdString();
        if (first)
            AName = std::move(text);
        else
            AArgs.push_back(std::move(text));
        first = false;
        pos = colon + 1 + len;
    }
    return !first;
}

bool TExtension::Execute(const std::string& AName, const std::vector<std::string>& AArgs,
                         std::string& ARetVal) {
    if (AName != "SendCmd") return false;
    FCmdName = AArgs.size() > 0 ? AArgs[0] : std::string();
    FCmdArgs = AArgs.size() > 1 ? AArgs[1] : std::string();
    ARetVal = FOnSendCmd ? FOnSendCmd(FCmdName, FCmdArgs) : std::string();
    return true;
}
