-- Schema of the Calmnest server's database: every device and client the server has admitted, with
-- their connection history, and the journal of connection events.
-- Run by the data store when it creates the database; safe to run again, since every object is
-- created only when missing. Times are local times as 'YYYY-MM-DD HH:MM:SS'.

-- Lets readers and one writer of the pooled connections work at the same time.
PRAGMA journal_mode = WAL;

BEGIN;

-- One row per device identifier ever admitted.
CREATE TABLE IF NOT EXISTS devices (
  device_id       TEXT    NOT NULL PRIMARY KEY          -- the 16 identifier bytes, lower-case hex
                  CHECK (length(device_id) = 32 AND device_id NOT GLOB '*[^0-9a-f]*'),
  number          INTEGER NOT NULL UNIQUE CHECK (number >= 0),  -- admission order, from 0
  short_text      TEXT    NOT NULL,                     -- short form, unsigned decimal
  short_high      INTEGER NOT NULL CHECK (short_high BETWEEN 0 AND 65535),
  short_low       INTEGER NOT NULL CHECK (short_low BETWEEN 0 AND 65535),
  ip              TEXT    NOT NULL DEFAULT '',          -- address at the latest connect
  peer_info       TEXT    NOT NULL DEFAULT '',          -- address and port at the latest connect
  first_connect   TEXT    NOT NULL,
  last_connect    TEXT    NOT NULL,
  last_lost       TEXT,                                 -- NULL until first found lost
  connected       INTEGER NOT NULL DEFAULT 0 CHECK (connected IN (0, 1)),
  password_digest TEXT    NOT NULL DEFAULT ''           -- SHA-256, 64 lower-case hex digits
                  CHECK (password_digest = '' OR length(password_digest) = 64)
);

-- The clients admitted to a device, keyed by the client connection's address and port.
CREATE TABLE IF NOT EXISTS clients (
  id              INTEGER PRIMARY KEY,
  device_id       TEXT    NOT NULL REFERENCES devices (device_id) ON DELETE CASCADE,
  peer_info       TEXT    NOT NULL,
  client_key      BLOB    NOT NULL,
  connected_at    TEXT    NOT NULL,
  last_lost       TEXT,                                 -- NULL until found lost
  connected       INTEGER NOT NULL DEFAULT 1 CHECK (connected IN (0, 1)),
  UNIQUE (device_id, peer_info)
);

-- Connection events, one row per journal line. device_id is not a reference: refused clients name
-- devices that were never admitted.
CREATE TABLE IF NOT EXISTS journal_events (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  event_time      TEXT    NOT NULL,
  kind            TEXT    NOT NULL CHECK (kind IN (
                    'connection_accepted', 'device_admitted', 'device_lost', 'device_refused',
                    'client_admitted', 'client_lost', 'system_stopped', 'device_absent',
                    'wrong_password', 'auth_timeout', 'client_refused', 'other')),
  gate            TEXT    CHECK (gate IS NULL OR gate IN ('devices', 'clients')),
  device_id       TEXT,
  ip              TEXT    NOT NULL DEFAULT '',
  text            TEXT    NOT NULL                      -- the journal line as shown
);
CREATE INDEX IF NOT EXISTS journal_events_by_time ON journal_events (event_time);
CREATE INDEX IF NOT EXISTS journal_events_by_device ON journal_events (device_id);

CREATE TABLE IF NOT EXISTS schema_version (
  version         INTEGER NOT NULL
);
-- The server migrates an older version when it starts and refuses to write to a newer one.
INSERT INTO schema_version (version) SELECT 2 WHERE NOT EXISTS (SELECT 1 FROM schema_version);

COMMIT;
