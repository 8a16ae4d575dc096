#pragma once
// The numbered user messages and the two error reports, shown through a sink that the
// program's window layer supplies. Texts use "\r\n" for line breaks.
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ot {

enum class MsgKind { Error, Warning, Information, Confirmation };
enum class MsgButtons { Ok, YesNo };
// The button pressed; None when nothing was shown.
enum class MsgResult { None, Ok, Yes, No };

// Shows one modal message box and returns the button pressed. May be called from any
// thread; an implementation that owns windows forwards calls from other threads to its
// GUI thread and waits for the answer.
class IMessageSink {
public:
    virtual ~IMessageSink() = default;
    virtual MsgResult Show(MsgKind kind, MsgButtons buttons, const std::string& text) = 0;
};

// The sink every message goes to; with none set, messages are dropped (questions answer
// None). The sink must outlive its use.
void SetMessageSink(IMessageSink* sink);
IMessageSink* MessageSink();

// Records every message for tests and answers questions from a script (Yes when the
// script is empty).
class RecordingMessageSink : public IMessageSink {
public:
    struct Entry {
        MsgKind kind;
        MsgButtons buttons;
        std::string text;
    };
    MsgResult Show(MsgKind kind, MsgButtons buttons, const std::string& text) override;
    std::vector<Entry> Entries() const;
    void Clear();
    void ScriptAnswers(std::vector<MsgResult> answers);

private:
    mutable std::mutex m_;
    std::vector<Entry> entries_;
    std::vector<MsgResult> answers_;
};

// Installs a sink for the life of the object and restores the previous one.
class ScopedMessageSink {
public:
    explicit ScopedMessageSink(IMessageSink* sink) : previous_(MessageSink()) { SetMessageSink(sink); }
    ~ScopedMessageSink() { SetMessageSink(previous_); }
    ScopedMessageSink(const ScopedMessageSink&) = delete;
    ScopedMessageSink& operator=(const ScopedMessageSink&) = delete;

private:
    IMessageSink* previous_;
};

// Numbered error, warning and information messages 0 to 36; any other number shows nothing.
void ShowErrorMsg(int number);
// 0 Winsock information, 1 lower limit, 2 starting URLs, 3 not numeric, 4 the text itself.
void ShowErrorMsgText(int kind, std::string_view text);
// 0 "from a to b", 1 "a cannot be greater than b".
void ShowRangeErrorMsg(int kind, std::string_view a, std::string_view b);
// Questions 0 to 3 with Yes and No.
MsgResult AskConfirmation(int number);
MsgResult AskOverwriteDatabase(std::string_view file);
// Kind 0: an operation failed with message; kind 1: a program logic error.
void ShowModuleError(int kind, std::string_view message, std::string_view module, std::string_view function);

// Runs body and gives its result. Whatever it raises is reported as a module error of kind 0
// (its message, module, function); cleanup then runs (it must not raise) and the result is
// failed. The modules and the report readers turn their failures into results through it.
template <typename Result, typename Cleanup, typename Body>
Result RunOrReport(const char* module, const char* function, Result failed, Cleanup&& cleanup, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        ShowModuleError(0, e.what(), module, function);
        cleanup();
        return failed;
    }
}

// The texts alone, for callers that show them some other way; false for an unknown number.
bool ErrorMsgText(int number, MsgKind& kind, std::string& text);

} // namespace ot
