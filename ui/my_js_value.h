// A script value kept by the program between page calls (the key-value
// stores and the window-event hooks hold them).
//
// The conversions between page values and stored values come with the
// page functions that fill the stores; until then a stored value carries
// nothing and reads back as undefined.
#pragma once

namespace ui {

class MyJsValue {
 public:
  virtual ~MyJsValue() = default;
};

}  // namespace ui
