// Users, resellers and sessions. Both kinds of user are rows of the table
// users: system owners (is_system_owner 1) see and manage everything,
// resellers own tenants and see only theirs. New passwords reach the store
// as PasswordHash of them; a password to check is compared with VerifyPassword
// outside any transaction, as a check takes a while.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "store/db.h"

namespace kx {

// Sessions: a session is valid while its row exists. Rows last used 24 hours
// ago or earlier are deleted whenever a session is created.

struct LoginResult {
  std::string session_id;
  std::string user_id;
  bool success = false;
};

// Checks the name (exactly) and the password against its stored form, and on
// success opens a session and logs "client-authenticated"; a stored form
// VerifyPassword calls outdated is replaced by a fresh hash of the password.
// Wrong credentials are no error: they give success false and write nothing
// (PasswordLogins counts and logs them).
LoginResult LoginUser(DB& db, const std::string& username, const std::string& password,
                      const std::string& remote_address);

// The user id behind a session, or empty text when there is no such session.
// A found session is renewed and logs "client-authenticated", even when its
// user has been deleted since (the id is then empty as well).
std::string LoginSession(DB& db, const std::string& session_id, const std::string& remote_address);

// Ends the session and logs "client-logged-out"; an unknown id changes
// nothing.
void Logout(DB& db, const std::string& session_id, const std::string& remote_address);

// Opens a session for the user, prunes expired ones and returns the new id.
std::string create_session(Tx& tx, const std::string& user);
// 32 lower-case hex characters: the MD5 of the time in nanoseconds and a
// secure random number, so that two ids made in the same nanosecond differ.
std::string generate_session_id();
// Deletes the sessions last used 86400 seconds ago or earlier.
void prune_expired_sessions(Tx& tx);
// Ends every session of the user (its logins and its API tokens) but
// `kept_session`, when given.
void end_sessions(Tx& tx, const std::string& user, const std::string& kept_session = "");

// The logged-in user's own profile.
struct User {
  std::string UUID;
  std::string Username;
  std::string Email;

  // Stores name and e-mail of the user UUID names, and the password when the
  // hash is not empty; a new password ends the user's sessions but
  // `kept_session`. Raises the validation messages.
  void Update(DB& db, const std::string& password_hash, const std::string& kept_session = "") const;
  // Raises "Username empty" or "username must be unique".
  void validate(Tx& tx) const;
  // Another user has this name.
  bool username_taken(Tx& tx) const;
};

// The user, or absent when there is none with that id.
std::optional<User> GetUser(DB& db, const std::string& id);
// Sets the password and ends every session of the user; returns its id. An
// unknown name changes nothing and is no error (the id is empty).
std::string SetUserPassword(DB& db, const std::string& username, const std::string& password_hash);
bool UserPasswordMatch(DB& db, const std::string& id, const std::string& password);
// False for an unknown id.
bool IsSystemOwner(DB& db, const std::string& id);
bool is_system_owner(Tx& tx, const std::string& id);
std::vector<std::string> ListSystemOwners(DB& db);

// A reseller as system owners manage it. Create and Update do nothing
// unless the requester is a system owner.
struct Reseller {
  std::string UUID;
  std::string Name;  // the login name
  std::string Displayname;
  std::string CompanyName;
  std::string ContactName;
  std::string Phone;
  std::string Address;
  std::string Email;
  std::string Notes;

  // Stores a new reseller and returns its id (also set in UUID); empty text
  // when the requester is not a system owner. An empty hash leaves the
  // reseller unable to log in until a password is set.
  std::string Create(DB& db, const std::string& requester, const std::string& password_hash);
  // Stores every field, and the password when the hash is not empty, which
  // ends the reseller's sessions. True when the requester is a system owner,
  // even though a system owner's own row is never changed this way.
  bool Update(DB& db, const std::string& requester, const std::string& password_hash) const;

  // Raises, in this order: "Name is empty", "Name must be unique", "Company
  // Name cannot be empty", "Displayname cannot be empty", "Displayname must
  // be unique". Uniqueness counts system owners too.
  void validate(Tx& tx) const;
  bool username_taken(Tx& tx) const;
  bool displayname_taken(Tx& tx) const;
  // Stores the record under a new id, which it sets in UUID.
  void insert(Tx& tx, const std::string& password_hash);
  void update(Tx& tx, const std::string& password_hash) const;
};

struct list_reseller_container_type {
  std::string UUID;
  std::string Name;
};

// One element of ListResellers: the reseller and its tenants.
struct list_reseller_type : Reseller {
  // A reseller without tenants has one element with empty id and name.
  std::vector<list_reseller_container_type> Containers;
};

// Every reseller by name with its tenants; empty unless the requester is a
// system owner.
std::vector<list_reseller_type> ListResellers(DB& db, const std::string& requester);
// Absent unless the requester is a system owner and the id is a reseller's.
std::optional<Reseller> GetReseller(DB& db, const std::string& requester, const std::string& id);
// The user's name or display name, or empty text.
std::string GetResellerName(DB& db, const std::string& id);
std::string get_reseller_name(Tx& tx, const std::string& id);
std::string GetResellerDisplayname(DB& db, const std::string& id);
std::string get_reseller_displayname(Tx& tx, const std::string& id);
// Deletes the user (whatever its kind) and leaves its tenants without owner,
// so that only system owners see them, and ends its sessions. False, and
// nothing done, unless the requester is a system owner.
bool DeleteReseller(DB& db, const std::string& requester, const std::string& id);

Json ToJson(const User& user);
Json ToJson(const Reseller& reseller);
Json ToJson(const list_reseller_container_type& container);
Json ToJson(const list_reseller_type& reseller);
void DecodeJson(JsonReader& json, User& user);
void DecodeJson(JsonReader& json, Reseller& reseller);
void DecodeJson(JsonReader& json, list_reseller_container_type& container);
void DecodeJson(JsonReader& json, list_reseller_type& reseller);

}  // namespace kx
