#include "ui/ui_config.h"

#include <json/json.h>

#include <memory>

#include "ui/ui_package.h"

namespace ui {

bool loadConfiguration(std::string_view json, UiConfiguration& config, const ConfigMessageSink& show) {
  Json::Value root;
  {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) return false;
  }
  // jsoncpp throws a LogicError for a value that cannot be converted and for
  // a key looked up in something that is not an object.
  try {
    const Json::Value& root_ref = root;
    const Json::Value& window = root_ref["mainwindow"];
    config.x = window["x"].asInt();
    config.y = window["y"].asInt();
    config.width = window["width"].asInt();
    config.height = window["height"].asInt();
    config.to_center = window["ToCenter"].asBool();
    const std::string index = window["index"].asString();
    if (config.index_url.empty()) config.index_url = std::string(kBaseUrl) + index;
    const Json::Value& webset = root_ref["webset"];
    config.csp_check = webset["CspCheck"].asBool();
    config.npapi_plugins = webset["NpapiPlugins"].asBool();
  } catch (const Json::Exception&) {
    if (show) show(std::string(kConfigErrorText), std::string(kConfigErrorCaption));
    return false;
  }
  return true;
}

}  // namespace ui
