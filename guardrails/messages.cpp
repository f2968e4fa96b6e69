#include "guardrails/messages.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"

namespace cv::guardrails {
namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of a "\uXXXX" escape at `i`, or -1.
int escapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; k++) {
    if (!isHexDigit(text[k])) return -1;
    unit = unit * 16 + (text[k] <= '9' ? text[k] - '0' : (text[k] | 0x20) - 'a' + 10);
  }
  return unit;
}
bool highSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool lowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text as a Go-style decoder reads it where the JSON reader refuses it: each invalid
// UTF-8 byte, and each "\u" escape of a surrogate without its pair, stands for U+FFFD.
// Nullopt when there is nothing of the kind (the text was refused for another reason).
std::optional<std::string> readableAsUpstreamReadsIt(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      size_t len = decodeUtf8(text.substr(i)).size;
      if (len == 0) {
        out += kReplacementChar;
        changed = true;
        i++;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    if (inString && c == '\\') {
      int unit = escapedUnit(text, i);
      if (highSurrogate(unit) && lowSurrogate(escapedUnit(text, i + 6))) {
        out.append(text.substr(i, 12));
        i += 12;
      } else if (highSurrogate(unit) || lowSurrogate(unit)) {
        out += "\\ufffd";
        changed = true;
        i += 6;
      } else {
        out.append(text.substr(i, std::min<size_t>(2, text.size() - i)));
        i += 2;
      }
      continue;
    }
    if (c == '"') inString = !inString;
    out += c;
    i++;
  }
  if (!changed) return std::nullopt;
  return out;
}

struct ReadBody {
  std::optional<Json> json;
  bool tooDeep = false;
};

ReadBody readBody(std::string_view body) {
  if (auto json = parseJson(body)) return {std::move(*json), false};
  std::optional<std::string> readable = readableAsUpstreamReadsIt(body);
  std::string_view text = readable ? std::string_view(*readable) : body;
  if (readable) {
    if (auto json = parseJson(text)) return {std::move(*json), false};
  }
  // The reader refuses a deep text before parsing; accept() builds no tree, so it can tell
  // whether the text is otherwise valid JSON.
  return {std::nullopt, jsonNestsDeeperThan(text, kMaxJsonDepth) && Json::accept(text)};
}

// Members are matched in any letter case, as a Go-style decoder matches them to its fields,
// so no spelling of a key reaches the upstream unscreened.
template <class Fn>
void forEachMember(Json& object, std::string_view key, Fn&& fn) {
  if (!object.is_object()) return;
  for (auto& [name, value] : object.items())
    if (equalFold(name, key)) fn(value);
}

// Walks the texts an edit sees: `visit(textValue)` on each string member `key` of each
// object in `list` members. Returns false when a visit stopped the walk.
template <class Visit>
bool visitListTexts(Json& root, std::string_view list, std::string_view key, Visit&& visit) {
  bool go = true;
  forEachMember(root, list, [&](Json& items) {
    if (!items.is_array()) return;
    for (Json& item : items) {
      forEachMember(item, key, [&](Json& text) {
        if (go && text.is_string()) go = visit(item, text);
      });
      if (!go) return;
    }
  });
  return go;
}

// The choices' texts: the "content" of each "message", then the choice's "text".
template <class Visit>
bool visitChoiceTexts(Json& root, Visit&& visit) {
  bool go = true;
  forEachMember(root, "choices", [&](Json& choices) {
    if (!choices.is_array()) return;
    for (Json& choice : choices) {
      forEachMember(choice, "message", [&](Json& message) {
        forEachMember(message, "content", [&](Json& text) {
          if (go && text.is_string()) go = visit(choice, text);
        });
      });
      forEachMember(choice, "text", [&](Json& text) {
        if (go && text.is_string()) go = visit(choice, text);
      });
      if (!go) return;
    }
  });
  return go;
}

template <class Walk>
EditedBody editTexts(std::string_view body, const std::function<TextEdit(std::string&)>& edit, Walk&& walk) {
  EditedBody out;
  ReadBody read = readBody(body);
  out.tooDeep = read.tooDeep;
  if (!read.json || !read.json->is_object()) return out;
  bool changed = false;
  bool finished = walk(*read.json, [&](Json&, Json& value) {
    std::string text = value.get<std::string>();
    switch (edit(text)) {
      case TextEdit::kStop:
        return false;
      case TextEdit::kReplace:
        value = std::move(text);
        changed = true;
        return true;
      case TextEdit::kKeep:
        return true;
    }
    return true;
  });
  if (!finished) {
    out.stopped = true;
    return out;
  }
  if (changed) out.body = jsonCompact(*read.json);
  return out;
}

}  // namespace

std::vector<ModMsg> extractMessages(std::string_view body) {
  std::vector<ModMsg> msgs;
  ReadBody read = readBody(body);
  if (!read.json) return msgs;
  visitListTexts(*read.json, "messages", "content", [&](Json& message, Json& content) {
    auto text = content.get<std::string>();
    if (!text.empty()) msgs.push_back({jsonString(message, "role"), std::move(text)});
    return true;
  });
  return msgs;
}

std::vector<ModMsg> extractResponseMessages(std::string_view body) {
  std::vector<ModMsg> msgs;
  ReadBody read = readBody(body);
  if (!read.json) return msgs;
  forEachMember(*read.json, "choices", [&](Json& choices) {
    if (!choices.is_array()) return;
    for (Json& choice : choices) {
      // The message's content, else the choice's text.
      std::vector<std::string> found;
      auto take = [&](Json& text) {
        if (text.is_string() && !text.get_ref<const std::string&>().empty()) found.push_back(text.get<std::string>());
      };
      forEachMember(choice, "message", [&](Json& message) { forEachMember(message, "content", take); });
      if (found.empty()) forEachMember(choice, "text", take);
      for (auto& text : found) msgs.push_back({"assistant", std::move(text)});
    }
  });
  return msgs;
}

EditedBody editMessageContents(std::string_view body, const std::function<TextEdit(std::string&)>& edit) {
  return editTexts(body, edit,
                   [](Json& root, auto&& visit) { return visitListTexts(root, "messages", "content", visit); });
}

EditedBody editChoiceTexts(std::string_view body, const std::function<TextEdit(std::string&)>& edit) {
  return editTexts(body, edit, [](Json& root, auto&& visit) { return visitChoiceTexts(root, visit); });
}

bool nestedTooDeep(std::string_view body) {
  if (!jsonNestsDeeperThan(body, kMaxJsonDepth)) return false;
  if (Json::accept(body)) return true;
  std::optional<std::string> readable = readableAsUpstreamReadsIt(body);
  return readable && Json::accept(*readable);
}

}  // namespace cv::guardrails
