#pragma once
// The tables a shared project keeps in PostgreSQL, and the check that a database holds a
// schema this service understands (creating it in an empty database).
#include <cstdint>
#include <string>

#include "store/pg_connection.hpp"
#include "util/failure.hpp"

namespace ekke::store {

// The schema this service writes. A database whose schema is newer is refused, never changed.
inline constexpr int64_t kSharedSchemaVersion = 1;

// Creates the schema when the database has none (two services doing so at once is safe), and
// checks its version otherwise. bad_input for a newer schema, database_unavailable when the
// database cannot be asked.
Outcome<void> ensure_shared_schema(pg::Connection& conn, const std::string& label);

}  // namespace ekke::store
