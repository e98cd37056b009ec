/*
 * Checks that app::missingEngineCalls names just the EngineApi entries still null: all of them on
 * a fresh table, none once every typed export is filled, and exactly the two set back to null
 * afterwards.
 */
#include "app/ui_start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void anyFunction() {}

TEST(UiStartTest, MissingEngineCallsNamesOnlyTheCallsThatAreNull) {
  ui::EngineApi api;
  const std::vector<std::string> all_missing = app::missingEngineCalls(api);
  ASSERT_FALSE(all_missing.empty());
  EXPECT_EQ(all_missing.front(), "wkeJsBindFunction") << "wkeInitializeEx is not kept in the table";

// Fills a field only if EngineApi has a member of that name (the requires check), pointing it at
// anyFunction cast to that field's own type.
#define VELOXA_FILL(name)                                                              \
  [&](auto& table) {                                                                   \
    if constexpr (requires { table.name; })                                            \
      table.name = reinterpret_cast<decltype(table.name)>(reinterpret_cast<void*>(&anyFunction)); \
  }(api);
  VELOXA_ENGINE_TYPED_EXPORTS(VELOXA_FILL)
#undef VELOXA_FILL
  EXPECT_TRUE(app::missingEngineCalls(api).empty());
  EXPECT_EQ(api.wkeGC, nullptr) << "exports the program never calls are not needed";

  // Nulling two fields after a full fill must report exactly those two, so each field is checked
  // on its own.
  api.wkeRunJS = nullptr;
  api.jsCall = nullptr;
  EXPECT_EQ(app::missingEngineCalls(api), (std::vector<std::string>{"wkeRunJS", "jsCall"}));
}

}  // namespace
