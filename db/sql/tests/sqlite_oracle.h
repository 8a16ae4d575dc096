/*
 * Owns one in-memory SQLite connection for the object's lifetime. Exec runs statements that return
 * no rows, such as setup and inserts, while Query turns result rows into strings for comparison.
 * Both throw std::runtime_error carrying SQLite's message and the SQL text.
 */
#pragma once
// SQLite in memory as the reference the SQL tests compare the engine's results with.
#include <sqlite3.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace zdbtest {

// Rows as text, fields by "|": NULL, integers and strings as they are, floats with four
// decimals.
class SqliteOracle {
public:
    SqliteOracle() { sqlite3_open(":memory:", &db_); }
    ~SqliteOracle() { sqlite3_close(db_); }
    // Copying is deleted so that only one object ever closes the handle.
    SqliteOracle(const SqliteOracle&) = delete;
    SqliteOracle& operator=(const SqliteOracle&) = delete;

    void Exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string m = error ? error : "?";
            // SQLite allocates the error message, so it is copied into m before being freed.
            sqlite3_free(error);
            throw std::runtime_error("sqlite: " + m + " in " + sql);
        }
    }
    std::vector<std::string> Query(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_) + " in " + sql);
        std::vector<std::string> out;
        // Rows are collected until stepping returns anything other than SQLITE_ROW, such as
        // SQLITE_DONE.
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                if (c) row += "|";
                // The format follows each value's own storage type, so one column can mix formats
                // across rows.
                switch (sqlite3_column_type(st, c)) {
                case SQLITE_NULL:
                    row += "NULL";
                    break;
                case SQLITE_INTEGER:
                    row += std::to_string(sqlite3_column_int64(st, c));
                    break;
                case SQLITE_FLOAT:
                    row += FormatFloat(sqlite3_column_double(st, c));
                    break;
                // Text and blob values are both read as text.
                default:
                    row += reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                }
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
        return out;
    }
    static std::string FormatFloat(double d) {
        char buf[64];
        // For example, 2.5 becomes "2.5000" and 1.0/3 becomes "0.3333".
        std::snprintf(buf, sizeof buf, "%.4f", d);
        return buf;
    }

private:
    sqlite3* db_ = nullptr;
};

} // namespace zdbtest
