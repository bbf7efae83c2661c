// SPDX-License-Identifier: MIT
// The sections of the plan's page and the few readers they share. A member that is missing, null
// or of another type reads as empty: the page shows what the document holds and never throws.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace imagegate::plan_page {

using Json = nlohmann::json;

// The member's value when it is present and not null, else null.
const Json* Member(const Json& record, const char* key);

// A string member as it is, a number member in decimal, anything else empty.
std::string Field(const Json& record, const char* key);

// A list member's elements, or none.
const Json& Items(const Json& record, const char* key);

// A string member as HTML text.
std::string Escaped(const Json& record, const char* key);

// "step 2 (db)" for a plan step.
std::string StepName(const Json& step);

// The plan step (of the document's "steps") with the number, or null.
const Json* PlanStep(const Json& document, const std::string& number);

// A db or update entry as the document gives it: its own text, or its subject and offset in the
// variable it names, else in the given one.
std::string EntryText(const Json* entry, const std::string& variable);

// The CSS class of a classification or result: lower case, "_" written as "-".
std::string ClassName(std::string_view value);

std::string MachinesTable(const Json& document);
std::string BinariesTable(const Json& document);
std::string UpdateFirstList(const Json& document);

}  // namespace imagegate::plan_page
