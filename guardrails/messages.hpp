#pragma once
// The parts of a chat request and of a chat reply that guardrails read and rewrite: the
// string "content" of each request message, and in each reply choice the "content" of its
// "message" and its "text".
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::guardrails {

// A message given to a classifier.
struct ModMsg {
  std::string role;
  std::string content;
};

// Every request message whose "content" is a non-empty string, with its "role".
std::vector<ModMsg> extractMessages(std::string_view body);
// For each choice, the "content" string of its "message", else its "text" string, when not
// empty, with the role "assistant".
std::vector<ModMsg> extractResponseMessages(std::string_view body);

// What an edit of one text asks for.
enum class TextEdit {
  kKeep,  // the text stays as it was (changes to it are ignored)
  kReplace,  // the changed text replaces it
  kStop,  // the pass ends here (a block); nothing is re-encoded
};

struct EditedBody {
  // Set when some text was replaced: the object encoded again, keys in sorted order.
  std::optional<std::string> body;
  bool stopped = false;  // an edit asked to stop
  // The body was JSON but nested past the decoder's limit, so nothing in it was read.
  bool tooDeep = false;
};

// Calls `edit` on the "content" of each message of a JSON object's "messages" list whose
// content is a string, in order. A body that is not such an object is left alone (no edit
// is called). Invalid UTF-8 in the body is read as U+FFFD, as the upstream would read it.
EditedBody editMessageContents(std::string_view body, const std::function<TextEdit(std::string&)>& edit);
// The same over a reply's "choices": in each choice the "content" string of "message", then
// the "text" string of the choice.
EditedBody editChoiceTexts(std::string_view body, const std::function<TextEdit(std::string&)>& edit);

// The body is JSON nested past the decoder's limit, so no guardrail can read it (and an
// upstream with a deeper limit would read content no check saw).
bool nestedTooDeep(std::string_view body);

}  // namespace cv::guardrails
