// The native side of the page's script extension. The page sees
//   cef.exten.object().SendCmd(cmdName, cmdArgs) -> string
// and cef.exten.test_param. The script that defines them is injected into
// every frame at document creation; its native calls travel as a
// window.prompt() whose message is PromptMarker() and whose default value
// carries the name and the arguments, each as <length>:<text> (length in
// UTF-16 units, so any text passes unescaped). The container's page answers
// such prompts on the main thread through Execute.
#pragma once

#include <QString>

#include <functional>
#include <string>
#include <vector>

using TSendCmdEvent = std::function<std::string(const std::string& CmdName, const std::string& CmdArgs)>;

class TExtension {
  public:
    // Native name with which an inner frame reports its load end.
    static constexpr const char* FRAME_LOAD_END = ":FrameLoadEnd";

    TExtension() = default;
    virtual ~TExtension() = default;

    // The injected script text and the message that marks its prompts.
    static const std::string& ScriptText();
    static const std::string& PromptMarker();

    // Decodes a prompt payload; false when it is malformed.
    static bool DecodePayload(const QString& APayload, std::string& AName, std::vector<std::string>& AArgs);

    // Runs a native function. "SendCmd" stores its two arguments (missing ones
    // as empty text), calls OnSendCmd and returns its result (empty without a
    // receiver). Any other name is not handled: false.
    virtual bool Execute(const std::string& AName, const std::vector<std::string>& AArgs,
                         std::string& ARetVal);

    const std::string& CmdName() const { return FCmdName; }
    const std::string& CmdArgs() const { return FCmdArgs; }
    const TSendCmdEvent& OnSendCmd() const { return FOnSendCmd; }
    void SetOnSendCmd(TSendCmdEvent AValue) { FOnSendCmd = std::move(AValue); }

  private:
    std::string FCmdName;
    std::string FCmdArgs;
    TSendCmdEvent FOnSendCmd;
};
