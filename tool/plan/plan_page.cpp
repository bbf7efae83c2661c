// SPDX-License-Identifier: MIT
// The page's frame: the summary, the legend, the steps, then the tables. Widths are fixed so that
// a 1280-pixel window shows every column.

#include "plan_page.hpp"

#include <string>

#include "plan_page_parts.hpp"
#include "tool/text/html_text.hpp"

namespace imagegate {
namespace {

using plan_page::Escaped;
using plan_page::Field;
using plan_page::Items;
using plan_page::Json;
using plan_page::Member;

constexpr const char* STYLE = R"(
body { font: 14px/1.35 "DejaVu Sans", Arial, sans-serif; color: #1d1d1f; margin: 16px 20px; width: 1240px; }
h1 { font-size: 22px; margin: 0 0 4px; } h2 { font-size: 17px; margin: 20px 0 6px; }
.generated { color: #555; margin: 0 0 10px; }
.counts { display: flex; gap: 10px; margin: 0 0 10px; padding: 0; list-style: none; }
.counts li { padding: 6px 12px; border-radius: 6px; font-weight: bold; border: 1px solid #ccc; }
.counts .count { font-size: 20px; margin-right: 4px; }
.legend { display: flex; flex-wrap: wrap; gap: 6px 14px; margin: 0; padding: 0; list-style: none; font-size: 13px; }
.legend li::before { content: ""; display: inline-block; width: 12px; height: 12px; margin-right: 5px;
  vertical-align: -1px; border: 1px solid #888; background: var(--swatch); }
table { table-layout: fixed; border-collapse: collapse; width: 1240px; }
th, td { border: 1px solid #bbb; padding: 4px 6px; text-align: left; vertical-align: top; overflow-wrap: anywhere; }
thead th { background: #e8e8ec; }
#machines col.name { width: 190px; } #machines col.classification { width: 100px; } #machines col.step { width: 130px; }
#binaries col.image { width: 300px; } #binaries col.sha { width: 150px; } #binaries col.entry { width: 290px; }
td.sha { font-family: "DejaVu Sans Mono", monospace; font-size: 12px; }
.host, .mode { font-weight: normal; font-size: 12px; color: #555; }
td.findings ul { margin: 0; padding-left: 16px; } td.findings li.advice { color: #6b5300; }
td.findings li.error { color: #444; font-style: italic; }
.none { color: #777; }
.safe, .applied { --swatch: #c9efcf; } .nothing-new { --swatch: #e4f2e6; }
.at-risk, .blocked, .stops { --swatch: #f6c3c0; } .over-budget { --swatch: #f9dcaa; } .unreadable { --swatch: #d9d9d9; }
.advice { --swatch: #fbeeb8; }
tr.safe td.classification, td.applied, td.nothing-new, .counts .safe { background: var(--swatch); }
tr.at-risk td.classification, td.blocked, .counts .at-risk { background: #f6c3c0; }
td.stops-boot-entry, td.stops-binary, td.option-rom-at-risk { background: #f6c3c0; }
td.over-nv-budget { background: #f9dcaa; }
tr.unreadable td.classification, td.unreadable, .counts .unreadable { background: #d9d9d9; }
.counts .not-enforcing { background: #fbeeb8; }
tr.binary.hit td.hit-by { background: #f6c3c0; }
#update-first li { margin-bottom: 3px; }
)";

std::string Count(const Json& summary, const char* key, const char* classes, const char* words) {
  return std::string("<li class=\"") + classes + "\"><span class=\"count\">" + HtmlText(Field(summary, key)) +
         "</span>" + words + "</li>";
}

std::string Summary(const Json& document) {
  static const Json none = Json::object();
  const Json* found = Member(document, "summary");
  const Json& summary = found != nullptr ? *found : none;
  std::string html = "<ul class=\"counts\" id=\"summary\">";
  html += Count(summary, "machines", "machines", "machines");
  html += Count(summary, "safe", "safe", "safe");
  html += Count(summary, "at_risk", "at-risk", "at risk");
  html += Count(summary, "unreadable", "unreadable", "unreadable");
  html += Count(summary, "not_enforcing", "not-enforcing", "not enforcing");
  return html + "</ul>\n";
}

std::string Legend() {
  return "<ul class=\"legend\"><li class=\"applied\">applied</li><li class=\"nothing-new\">nothing new</li>"
         "<li class=\"blocked\">blocked, or stops a boot entry, binary or ROM</li>"
         "<li class=\"over-budget\">over the NV budget</li><li class=\"unreadable\">not read</li>"
         "<li class=\"advice\">advice</li></ul>\n";
}

std::string StepList(const Json& document) {
  std::string list = "<ol class=\"steps\">\n";
  for (const Json& step : Items(document, "steps")) {
    list += "<li><b>" + Escaped(step, "variable") + "</b>: " + Escaped(step, "file") + ", adds " +
            Escaped(step, "adds_text") + "</li>\n";
  }
  return list + "</ol>\n";
}

}  // namespace

std::string RenderPlanPage(const Json& document) {
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>imagegate plan</title>\n<style>";
  page += STYLE;
  page += "</style>\n</head>\n<body>\n<h1>Update plan</h1>\n<p class=\"generated\">Generated " +
          Escaped(document, "generated");
  const std::string budget = Field(document, "nv_budget");
  if (!budget.empty()) page += "; NV budget " + HtmlText(budget) + " bytes";
  page += "</p>\n" + Summary(document) + Legend();
  page += "<h2>Steps</h2>\n" + StepList(document);
  page += "<h2>Machines</h2>\n" + plan_page::MachinesTable(document);
  page += "<h2>Binaries</h2>\n" + plan_page::BinariesTable(document);
  page += "<h2>What to update first</h2>\n" + plan_page::UpdateFirstList(document);
  return page + "</body>\n</html>\n";
}

}  // namespace imagegate
