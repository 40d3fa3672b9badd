-- 0001_initial.sql
-- Initial schema: sessions, their stakes, the operation log, the recognition history,
-- the settings key/value table and the per-year zodiac cache.
-- depends on: nothing (first script)
-- reversible: false
-- No BEGIN or COMMIT here: the migration runner wraps this script in its own transaction.

CREATE TABLE session (
  id TEXT PRIMARY KEY,
  period_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  closed_at TEXT,
  effective_date TEXT NOT NULL,
  rate TEXT NOT NULL,
  total_cap TEXT NOT NULL,
  balance TEXT NOT NULL,
  warn_pct REAL NOT NULL DEFAULT 0.80,
  exceed_pct REAL NOT NULL DEFAULT 1.00,
  zodiac_year TEXT NOT NULL,
  zodiac_mapping_snapshot TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_session_created_at ON session(created_at);
CREATE INDEX idx_session_period_id ON session(period_id);

CREATE TABLE bet_entry (
  session_id TEXT NOT NULL,
  number INTEGER NOT NULL,
  amount TEXT NOT NULL DEFAULT '0',
  updated_at TEXT NOT NULL,
  PRIMARY KEY (session_id, number),
  FOREIGN KEY (session_id) REFERENCES session(id) ON DELETE CASCADE
);

CREATE TABLE bet_op_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  revision_before INTEGER NOT NULL,
  revision_after INTEGER NOT NULL,
  op_group_id TEXT NOT NULL,
  op_type TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  request_id TEXT,
  created_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES session(id) ON DELETE CASCADE
);

-- A request id occurs at most once per session; rows without one take no part.
CREATE UNIQUE INDEX idx_bet_op_log_reqid
  ON bet_op_log(session_id, request_id)
  WHERE request_id IS NOT NULL;
CREATE INDEX idx_bet_op_log_group
  ON bet_op_log(session_id, op_group_id);
CREATE INDEX idx_bet_op_log_session_time
  ON bet_op_log(session_id, created_at);

CREATE TABLE ocr_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  engine TEXT NOT NULL,
  image_path TEXT,
  raw_text TEXT,
  parsed_json TEXT,
  confidence REAL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES session(id) ON DELETE CASCADE
);

CREATE INDEX idx_ocr_history_session ON ocr_history(session_id, created_at);

CREATE TABLE settings_kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE zodiac_year (
  year INTEGER PRIMARY KEY,
  lunar_new_year TEXT NOT NULL,
  current_zodiac TEXT NOT NULL,
  mapping_json TEXT NOT NULL
);

PRAGMA user_version = 1;
