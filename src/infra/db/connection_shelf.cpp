#include "infra/db/connection_shelf.hpp"
#include "infra/db/open.hpp"

#include <algorithm>

namespace kestrova::db {

ConnectionShelf::Lease::~Lease() {
  if (m_shelf != nullptr) m_shelf->give_back(std::move(m_path), std::move(m_connection));
}

std::expected<ConnectionShelf::Lease, SqliteError> ConnectionShelf::take(const std::filesystem::path& path) {
  {
    std::lock_guard lock(m_mutex);
    auto idle = std::find_if(m_idle.begin(), m_idle.end(), [&](const auto& entry) { return entry.first == path; });
    if (idle != m_idle.end()) {
      Connection connection = std::move(idle->second);
      m_idle.erase(idle);
      return Lease(*this, path, std::move(connection));
    }
  }
  auto opened = open_database(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return Lease(*this, path, std::move(*opened));
}

void ConnectionShelf::give_back(std::filesystem::path path, Connection connection) noexcept {
  // A user that left a transaction open would hand its snapshot and locks to the next one.
  rollback_if_open(connection);
  if (connection.handle() == nullptr || connection.in_transaction()) return;
  try {
    std::lock_guard lock(m_mutex);
    if (m_idle.size() < m_keep) m_idle.emplace_back(std::move(path), std::move(connection));
  } catch (...) {
    // Not kept: the connection closes here, and the next user opens its own.
  }
}

}  // namespace kestrova::db
