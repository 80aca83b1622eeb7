// The store's page cipher for SQLCipher: the same AES-256-CBC, HMAC-SHA1
// and PBKDF2 as SQLCipher's own OpenSSL code, so pages are byte-for-byte
// what it writes and reads, but each codec side keeps its OpenSSL cipher and
// MAC contexts keyed between pages. SQLCipher's own code builds and frees
// both for every page, and OpenSSL 3 makes each of those set-ups a fetch
// through its provider tables.
#pragma once

namespace qv::agent::storage {

// Makes the store's page cipher the one SQLCipher gives connections keyed
// from now on, unless it already is. Call it before each sqlite3_key:
// SQLCipher forgets a registered cipher when its last keyed connection
// closes and puts its own back at the next key, so once per process is not
// enough. Thread-safe (under SQLite's master mutex, which SQLCipher's own
// set-up and tear-down hold); connections keyed earlier keep the cipher
// they were keyed with.
void UseStorePageCipher();

}  // namespace qv::agent::storage
