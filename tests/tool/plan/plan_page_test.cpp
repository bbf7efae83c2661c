// SPDX-License-Identifier: MIT
// The plan's page over small hand-written plan documents: the rows a reader and the browser test
// look for, text from outside shown as text, and a page that never reaches outside itself.

#include "tool/plan/plan_page.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tool/text/output_text.hpp"

namespace imagegate {
namespace {

using nlohmann::json;

json SmallFleet() {
  std::ifstream file(std::string(IMAGEGATE_FIXTURES_DIR) + "/plan/small-fleet.json");
  return json::parse(file);
}

json& MachineNamed(json& document, const std::string& name) {
  for (json& machine : document["machines"]) {
    if (machine["name"] == name) return machine;
  }
  throw std::runtime_error("no machine " + name);
}

// The text of the element that starts with the given opening tag, up to the next closing tag of
// that kind.
std::string Element(const std::string& page, const std::string& opening, const std::string& closing) {
  const size_t start = page.find(opening);
  if (start == std::string::npos) return {};
  const size_t end = page.find(closing, start);
  return page.substr(start, end == std::string::npos ? std::string::npos : end + closing.size() - start);
}

TEST(PlanPage, EachMachineRowCarriesItsClassificationAndEachStepCellItsResult) {
  const std::string page = RenderPlanPage(SmallFleet());
  struct Row {
    const char* opening;
    const char* cells[3];
  };
  const Row rows[] = {
      {"<tr id=\"machine-oem-2011\" class=\"safe\">", {"step applied\">", "step applied\">", "step applied\">"}},
      {"<tr id=\"machine-other-pk\" class=\"at-risk\">", {"step blocked\">", "step applied\">", "step applied\">"}},
      {"<tr id=\"machine-debian-laptop\" class=\"at-risk\">",
       {"step applied\">", "step applied\">", "step applied stops-boot-entry stops-binary\">"}},
      {"<tr id=\"machine-broken\" class=\"unreadable\">",
       {"step unreadable\">not read", "step unreadable\">not read", "step unreadable\">not read"}},
  };
  for (const Row& row : rows) {
    const std::string html = Element(page, row.opening, "</tr>");
    ASSERT_FALSE(html.empty()) << row.opening;
    size_t at = 0;
    for (const char* cell : row.cells) {
      at = html.find(std::string("<td class=\"") + cell, at);
      ASSERT_NE(at, std::string::npos) << row.opening << " lacks, in order, a cell " << cell;
      ++at;
    }
  }
  const std::string stopped = Element(page, "<tr id=\"machine-debian-laptop\"", "</tr>");
  EXPECT_NE(stopped.find("stops Boot0000"), std::string::npos);
  EXPECT_NE(Element(page, "<tr id=\"machine-broken\"", "</tr>").find("Permission denied"), std::string::npos);
  EXPECT_NE(page.find("<table id=\"machines\">"), std::string::npos);
  EXPECT_NE(page.find("<table id=\"binaries\">"), std::string::npos);
}

TEST(PlanPage, BinariesShowTheEntryThatVerifiesThemAndTheStepThatHitsThem) {
  const std::string page = RenderPlanPage(SmallFleet());
  const std::string shim = Element(page, "<tr class=\"binary hit\"><td class=\"image\">esp/0/EFI/debian/shimx64.efi", "</tr>");
  ASSERT_FALSE(shim.empty());
  EXPECT_NE(shim.find(">3f1c9a0b7d2e4c6f<"), std::string::npos) << shim;
  EXPECT_NE(shim.find("CN=Microsoft Corporation UEFI CA 2011,O=Microsoft Corporation,C=US (db entry at 0x4D2)"),
            std::string::npos)
      << shim;
  EXPECT_NE(shim.find("step 3 (dbx): SHA-256 digest 3f1c9a0b"), std::string::npos) << shim;
  EXPECT_NE(page.find("<tr class=\"binary kept\"><td class=\"image\">esp/0/EFI/BOOT/BOOTX64.EFI"), std::string::npos);
}

TEST(PlanPage, UpdateFirstNamesEveryMachineOnceUnderOneLine) {
  json document = SmallFleet();
  const json advice = MachineNamed(document, "debian-laptop")["findings"].back();
  ASSERT_EQ(advice["kind"], "update_first");
  MachineNamed(document, "oem-2011")["findings"].push_back(advice);
  const std::string list = Element(RenderPlanPage(document), "<ol id=\"update-first\">", "</ol>");
  EXPECT_NE(list.find("(expires 2026-06-27) <span class=\"holders\">(oem-2011, debian-laptop)</span></li>\n</ol>"),
            std::string::npos)
      << list;
  EXPECT_EQ(list.find("<li>", list.find("<li>") + 1), std::string::npos) << list;
}

TEST(PlanPage, TextFromOutsideShowsAsText) {
  const std::string page = RenderPlanPage(SmallFleet());
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<b>Evil"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("<tr id=\"machine-lab-&quot;7&quot;&amp;&lt;script&gt;\" class=\"safe\">"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("CN=&lt;b&gt;Evil &quot;Corp&quot;&lt;/b&gt; &amp; Sons"), std::string::npos);
  EXPECT_NE(page.find("esp/0/EFI/lab/&lt;img src=x&gt;.efi"), std::string::npos);
}

TEST(PlanPage, ControlsAndBytesThatAreNotUtf8AreEscapedAndIdsHoldNoSpace) {
  json document = SmallFleet();
  MachineNamed(document, "broken")["name"] = std::string("dead \x1b[2J box\xff");
  const std::string page = RenderPlanPage(document);
  EXPECT_TRUE(IsUtf8(page));
  EXPECT_EQ(page.find('\x1b'), std::string::npos);
  EXPECT_NE(page.find("<tr id=\"machine-dead_\\033[2J_box\\377\" class=\"unreadable\">"), std::string::npos);
}

TEST(PlanPage, NeedsNothingFromOutside) {
  const std::string page = RenderPlanPage(SmallFleet());
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  for (const char* outside : {"http", "src=\"", "href=", "url(", "@import", "<link"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
}

TEST(PlanPage, MembersMissingOrOfAnotherTypeLeaveCellsEmptyWithoutThrowing) {
  json document = SmallFleet();
  MachineNamed(document, "oem-2011")["steps"] = "three";
  MachineNamed(document, "other-pk")["findings"] = json::array({42, nullptr, {{"text", 7}}});
  document["summary"] = nullptr;
  for (const json& broken : {document, json::object(), json::array(), json("plan")}) {
    std::string page;
    ASSERT_NO_THROW(page = RenderPlanPage(broken)) << broken.dump().substr(0, 80);
    EXPECT_NE(page.find("<table id=\"machines\">"), std::string::npos);
    EXPECT_NE(page.find("</html>\n"), std::string::npos);
  }
  EXPECT_NE(RenderPlanPage(document).find("<tr id=\"machine-oem-2011\" class=\"safe\"><th scope=\"row\" class=\"name\">oem-2011</th>"
                                          "<td class=\"classification\">safe</td><td class=\"step unreadable\">not read</td>"),
            std::string::npos);
}

}  // namespace
}  // namespace imagegate
