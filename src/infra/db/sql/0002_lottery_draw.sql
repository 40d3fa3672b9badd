-- 0002_lottery_draw.sql
-- Stored draw results: one row per UTC+8 calendar day, keyed by the date of the open time.
-- depends on: 0001_initial.sql
-- reversible: false
-- No BEGIN or COMMIT here: the migration runner wraps this script in its own transaction.

CREATE TABLE lottery_draw (
  draw_date TEXT PRIMARY KEY,
  expect TEXT NOT NULL,
  special_number INTEGER NOT NULL CHECK (special_number BETWEEN 1 AND 49),
  open_code TEXT NOT NULL,
  open_time TEXT NOT NULL,
  fetched_source TEXT NOT NULL,
  fetched_at INTEGER NOT NULL
);

-- For queries over the most recent draws.
CREATE INDEX idx_lottery_draw_fetched_at ON lottery_draw(fetched_at);

PRAGMA user_version = 2;
