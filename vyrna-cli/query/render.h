// Cutting statement results to size and printing them: one object per statement (a list for
// several), tables with change-counter and plan lines, and the truncation warnings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/output/output.h"
#include "vyrna-cli/query/result.h"

namespace platform::cli {
class Command;
}
namespace common::clicfg {
class Config;
}

namespace vyrnacli::query {

// The printable outcome of one statement.
class renderResult final : public common::output::ResponseData {
public:
    std::vector<std::string> columns;
    // Each row holds exactly one value per column (missing ones are null).
    std::vector<Row> rows;
    bool truncated = false;
    int64_t arraysTruncated = 0;
    std::optional<writeStats> stats;
    planNodePtr plan;
    planNodePtr profile;
    // Set only for a failed statement under --continue-on-error; the record then holds nothing else.
    std::string errMsg;

    // One map per row from column name to the cell text.
    platform::json::Value AsArray() const override;
    // columns, rows (keys in byte order), truncated, arrays_truncated, then stats, plan, profile, error
    // when present.
    void WriteJSON(platform::json::Writer& w) const override;
};

// The record of a failed statement under --continue-on-error.
renderResult errorResult(std::string message);

// The printable form of one result; warnings go to the command's error stream. index counts from 1
// and prefixes the warnings when multi.
renderResult truncateResult(platform::cli::Command& cmd, queryResult result, int64_t truncOver, int64_t maxRows,
                            bool multi, int index);
// Every list longer than max (max above 0) replaced by an empty one; gives the count replaced.
std::pair<std::vector<Row>, int64_t> truncateValues(std::vector<Row> rows, int64_t max);
std::pair<vyrna::dbtype::Value, int64_t> truncate(vyrna::dbtype::Value value, int64_t max);

// Prints the results in statement order, then (table format) their stats and plan lines.
void renderResults(platform::cli::Command& cmd, const common::clicfg::Config& cfg,
                   const std::vector<renderResult>& results);
void renderSideChannels(platform::cli::Command& cmd, const common::clicfg::Config& cfg,
                        const std::vector<renderResult>& results);
void renderStatsLines(platform::cli::Command& cmd, const std::vector<renderResult>& results, bool multi);
std::string formatStatsLine(const writeStats& stats);
void renderPlanLines(platform::cli::Command& cmd, const std::vector<renderResult>& results, bool multi);
std::vector<std::string> formatPlanTree(const planNode& node, bool profiled, int depth);
// The text of one table cell.
std::string formatCell(const vyrna::dbtype::Value& value);

// A value in the JSON form of the query output (records with their field names, bytes as base64).
void writeValue(platform::json::Writer& w, const vyrna::dbtype::Value& value);

}  // namespace vyrnacli::query
