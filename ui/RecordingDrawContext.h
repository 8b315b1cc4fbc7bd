#pragma once
// A drawing context that records every call, for geometry tests.  Text is
// measured with fixed metrics: each byte is half the font size wide, a line
// is the font size high; the ascender is 0.8 and the descender -0.2 of it.

#include <string>
#include <vector>

#include "ui/DrawContext.h"

namespace ui {

struct DrawCall {
  enum Type { Picture, Text } type = Picture;
  std::string name;  // the picture's name or the text
  Rect destination;
  Rect source;
  float opacity = 1.0f;
  TextAttributes attributes;
};

class RecordingDrawContext : public DrawContext {
 public:
  void DrawPicture(const ui::Picture& picture, const Rect& destination, const Rect& source, float opacity) override {
    DrawCall call;
    call.type = DrawCall::Picture;
    call.name = picture.name;
    call.destination = destination;
    call.source = source;
    call.opacity = opacity;
    calls.push_back(call);
  }
  void DrawString(const std::string& text, const TextAttributes& attributes, const Rect& rect) override {
    DrawCall call;
    call.type = DrawCall::Text;
    call.name = text;
    call.destination = rect;
    call.attributes = attributes;
    calls.push_back(call);
  }
  TextSize MeasureString(const std::string& text, const TextAttributes& attributes, float) override {
    return {static_cast<float>(text.size()) * attributes.size / 2.0f, attributes.size};
  }
  FontMetrics GetFontMetrics(const std::string&, float size) override { return {0.8f * size, -0.2f * size}; }

  std::vector<DrawCall> calls;
};

}  // namespace ui
