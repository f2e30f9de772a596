/*
 * Keeps the rows of users and sessions: it checks logins, opens, refreshes and ends sessions, and
 * reads and edits accounts. The functions that take a DB open a transaction and do their checks
 * and writes inside it, while those that take a Tx work in the transaction of their caller, so
 * that they can be combined. A login goes from the stored hash through the password check to a new
 * session row, and changing a password ends sessions of that user. Reseller management first asks
 * is_system_owner about the requester and gives an empty or false result on refusal, whereas
 * invalid fields raise. The JSON functions at the end map the same types to and from their wire
 * form.
 */
#include "store/users.h"

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <utility>

#include "core/error.h"
#include "core/util.h"
#include "core/uuid.h"
#include "store/events.h"

namespace kx {

namespace {

// Counted from the last access and in the unit of tx.Now(), so LoginSession moves the end forward.
// A session last accessed at 1000000 is prunable once the clock reads 1086400.
constexpr int64_t kSessionLifetime = 86400;

// Protocol Buffers' varint: seven bits a byte, low bits first, the top bit
// set on every byte but the last. Returns the number of bytes written.
size_t PutUvarint(unsigned char* out, uint64_t value) {
  // The value 300 gives the bytes 0xAC 0x02: its low seven bits are 0x2C, stored with the top bit
  // set, and the shift leaves 2 for the last byte. Zero still writes one byte. A 64-bit value
  // needs up to ten bytes, and `out` must have room for them, since nothing here checks its size.
  size_t n = 0;
  while (value >= 0x80) {
    // The cast drops all but the low eight bits, so the higher part of the value needs no mask.
    out[n++] = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<unsigned char>(value);
  return n;
}

// Zig-zag encoding keeps small negative numbers short.
size_t PutVarint(unsigned char* out, int64_t value) {
  // The right shift copies the sign bit everywhere, giving all ones for a negative value and zero
  // otherwise, so the xor flips the doubled value only when it was negative. Thus 0, -1, 1 and -2
  // become 0, 1, 2 and 3. The left shift is done unsigned because a signed one could overflow.
  uint64_t zigzag = (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
  return PutUvarint(out, zigzag);
}

// Taken when another row than `self` holds the value in the column.
bool taken_by_other(Tx& tx, const char* sql, const std::string& value, const std::string& self) {
  // The statement must select a single uuid column and have one placeholder. For a row not yet
  // inserted `self` is empty, so a match on any stored uuid counts as taken; for an existing row
  // its own unchanged value does not.
  bool taken = false;
  tx.query(sql, {value}, [&](std::string uuid) {
    if (uuid != self) taken = true;
  });
  return taken;
}

// Carries the uuid along with the hash because a login starts from a username, while the later
// statements and the session refer to the uuid.
struct StoredPassword {
  std::string user_id;
  std::string hash;
};

// The stored password of the user whose `column` (uuid or username, a
// constant of the caller) holds the value.
std::optional<StoredPassword> stored_password(DB& db, std::string_view column, const std::string& value) {
  // This transaction ends before the caller checks the password, so the result is a snapshot that
  // may be stale by then. A null password is read as empty text.
  return db.begin([&](Tx& tx) {
    std::optional<StoredPassword> stored;
    tx.query(fmt::format("select uuid, coalesce(password, '') from users where {} = ?", column), {value},
             [&](std::string uuid, std::string hash) { stored = StoredPassword{std::move(uuid), std::move(hash)}; });
    return stored;
  });
}

}  // namespace

// Sessions.

LoginResult LoginUser(DB& db, const std::string& username, const std::string& password,
                      const std::string& remote_address) {
  // Checking and rehashing happen between two transactions, so none is open during that work. An
  // unknown username and a wrong password return the same empty result.
  std::optional<StoredPassword> stored = stored_password(db, "username", username);
  if (!stored) return {};
  PasswordMatch check = VerifyPassword(password, stored->hash);
  if (!check.match) return {};
  std::string renewed = check.outdated ? PasswordHash(password) : "";
  return db.begin([&](Tx& tx) {
    LoginResult result;
    // The password may have changed, or the user gone, while it was checked.
    bool unchanged = false;
    tx.query("select 1 from users where uuid = ? and password = ?", {stored->user_id, Secret{stored->hash}},
             [&](int64_t) { unchanged = true; });
    if (!unchanged) return result;
    // The new hash is of the same password, so the user's other sessions stay. Writing it is only
    // right after the test above: otherwise it could put an old password back over one set in the
    // meantime.
    if (!renewed.empty()) {
      tx.exec("update users set password = ? where uuid = ?", {Secret{renewed}, stored->user_id});
    }
    result.user_id = stored->user_id;
    result.success = true;
    result.session_id = create_session(tx, result.user_id);
    create_event(tx, "client-authenticated", result.user_id, remote_address);
    return result;
  });
}

// Returns the uuid of the session's user, or empty text when no such session is found.
std::string LoginSession(DB& db, const std::string& session_id, const std::string& remote_address) {
  return db.begin([&](Tx& tx) {
    // A separate flag is needed because the left join also keeps a session whose user row is gone,
    // and that one yields empty text as well.
    bool found = false;
    std::string user;
    tx.query(
        "select\n\t\t\t\tcoalesce(u.uuid, '')\n\t\t\tfrom sessions s\n\t\t\tleft join users u on (u.uuid = s.user)\n"
        "\t\t\twhere s.id = ? and s.user is not null",
        {Secret{session_id}}, [&](std::string uuid) {
          found = true;
          user = std::move(uuid);
        });
    if (!found) return user;
    tx.exec("update sessions set accessed = ? where id = ?", {tx.Now(), Secret{session_id}});
    create_event(tx, "client-authenticated", user, remote_address);
    return user;
  });
}

void Logout(DB& db, const std::string& session_id, const std::string& remote_address) {
  db.begin([&](Tx& tx) {
    // The optional tells a missing session, where nothing happens, from one with an empty user,
    // which is deleted without an event since there is nobody to name in it.
    std::optional<std::string> user;
    tx.query(
        "select\n\t\t\t\ts.user,\n\t\t\t\tcoalesce(u.username, '')\n\t\t\tfrom sessions s\n"
        "\t\t\tleft join users u on (u.uuid = s.user)\n\t\t\twhere s.id = ?",
        {Secret{session_id}}, [&](std::string uuid, std::string) { user = std::move(uuid); });
    if (!user) return;
    tx.exec("delete from sessions where id = ?", {Secret{session_id}});
    if (!user->empty()) create_event(tx, "client-logged-out", *user, remote_address);
  });
}

// Returns the id that the client presents later to LoginSession and Logout. Pruning after the
// insert cannot remove the new row, because its access time is the current one.
std::string create_session(Tx& tx, const std::string& user) {
  int64_t now = tx.Now();
  std::string id = generate_session_id();
  tx.exec("insert into sessions(id, user, created, accessed) values (?,?,?,?)", {Secret{id}, user, now, now});
  prune_expired_sessions(tx);
  return id;
}

std::string generate_session_id() {
  // Two varints of at most ten bytes each fill the buffer: the time from offset 0, the random
  // number from offset 10. The fixed offset keeps them from overlapping whatever their lengths,
  // and unused bytes stay zero, so the hash never covers uninitialised memory.
  std::array<unsigned char, 20> buffer{};
  int64_t nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  PutVarint(buffer.data(), nanoseconds);
  uint64_t random = 0;
  std::memcpy(&random, RandomBytes(sizeof random).data(), sizeof random);
  PutUvarint(buffer.data() + 10, random);
  return Md5Hex(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
}

// Covers the sessions of all users, not just the one logging in. The bound is inclusive: a session
// goes as soon as its age equals the lifetime.
void prune_expired_sessions(Tx& tx) {
  tx.exec("delete from sessions where accessed <= ?", {tx.Now() - kSessionLifetime});
}

// Spares one session, so that a user who changes the password can stay logged in where the change
// was made. The user condition applies as well, so sessions of others are untouched.
void end_sessions(Tx& tx, const std::string& user, const std::string& kept_session) {
  tx.exec("delete from sessions where user = ? and id != ?", {user, Secret{kept_session}});
}

// Users.

void User::Update(DB& db, const std::string& password_hash, const std::string& kept_session) const {
  db.begin([&](Tx& tx) {
    // Validation shares the transaction with the writes and comes before them, so a rejected name
    // changes nothing and the uniqueness test sees the state being updated.
    validate(tx);
    tx.exec("update users set username = ?, email = ? where uuid = ?", {Username, Email, UUID});
    // An empty hash means that the password stays, and with it the sessions.
    if (!password_hash.empty()) {
      tx.exec("update users set password = ? where uuid = ?", {Secret{password_hash}, UUID});
      end_sessions(tx, UUID, kept_session);
    }
  });
}

void User::validate(Tx& tx) const {
  if (Username.empty()) throw NewError("Username empty");
  if (username_taken(tx)) throw NewError("username must be unique");
}

bool User::username_taken(Tx& tx) const {
  return taken_by_other(tx, "select uuid from users where username = ?", Username, UUID);
}

// Gives no value for an unknown id. The uuid is taken from the argument, since the query matched
// on it.
std::optional<User> GetUser(DB& db, const std::string& id) {
  return db.begin([&](Tx& tx) {
    std::optional<User> user;
    tx.query("select\n\t\t\tusername,\n\t\t\temail\n\t\tfrom users\n\t\twhere uuid = ?", {id},
             [&](std::string username, std::string email) {
               user = User{id, std::move(username), std::move(email)};
             });
    return user;
  });
}

// Finds the account by username and returns its uuid, or empty text when there is none, in which
// case nothing is written.
std::string SetUserPassword(DB& db, const std::string& username, const std::string& password_hash) {
  return db.begin([&](Tx& tx) {
    std::string user;
    tx.query("select uuid from users where username = ?", {username}, [&](std::string uuid) { user = uuid; });
    if (user.empty()) return user;
    tx.exec("update users set password = ? where uuid = ?", {Secret{password_hash}, user});
    end_sessions(tx, user);
    return user;
  });
}

// An unknown id counts as a mismatch. Unlike LoginUser this writes nothing: an outdated hash is
// not renewed and no session is opened.
bool UserPasswordMatch(DB& db, const std::string& id, const std::string& password) {
  std::optional<StoredPassword> stored = stored_password(db, "uuid", id);
  return stored && VerifyPassword(password, stored->hash).match;
}

// An id without a row is not an owner, so the checks built on this refuse an unknown requester.
bool is_system_owner(Tx& tx, const std::string& id) {
  bool owner = false;
  tx.query("select\n\t\t\tis_system_owner\n\t\tfrom users\n\t\twhere uuid = ?", {id}, [&](bool flag) { owner = flag; });
  return owner;
}

bool IsSystemOwner(DB& db, const std::string& id) {
  return db.begin([&](Tx& tx) { return is_system_owner(tx, id); });
}

std::vector<std::string> ListSystemOwners(DB& db) {
  return db.begin([&](Tx& tx) {
    std::vector<std::string> owners;
    tx.query("select uuid from users where is_system_owner", {},
             [&](std::string uuid) { owners.push_back(std::move(uuid)); });
    return owners;
  });
}

// Resellers.

std::string Reseller::Create(DB& db, const std::string& requester, const std::string& password_hash) {
  // Any uuid the caller filled in is dropped first. Otherwise the uniqueness checks would skip the
  // row with that uuid, and a refused request would return it as if it had been created. Empty
  // text is the sign of refusal.
  UUID.clear();
  db.begin([&](Tx& tx) {
    if (!is_system_owner(tx, requester)) return;
    validate(tx);
    insert(tx, password_hash);
  });
  return UUID;
}

bool Reseller::Update(DB& db, const std::string& requester, const std::string& password_hash) const {
  // False means that the requester is no system owner. True does not promise that a row changed,
  // because the update skips system owners and unknown ids.
  return db.begin([&](Tx& tx) {
    if (!is_system_owner(tx, requester)) return false;
    validate(tx);
    update(tx, password_hash);
    return true;
  });
}

// Uniqueness is tested against the whole users table, so a reseller can't take the username or
// display name of a system owner either.
void Reseller::validate(Tx& tx) const {
  if (Name.empty()) throw NewError("Name is empty");
  if (username_taken(tx)) throw NewError("Name must be unique");
  if (CompanyName.empty()) throw NewError("Company Name cannot be empty");
  if (Displayname.empty()) throw NewError("Displayname cannot be empty");
  if (displayname_taken(tx)) throw NewError("Displayname must be unique");
}

bool Reseller::username_taken(Tx& tx) const {
  return taken_by_other(tx, "select uuid from users where username = ?", Name, UUID);
}

bool Reseller::displayname_taken(Tx& tx) const {
  return taken_by_other(tx, "select uuid from users where displayname = ?", Displayname, UUID);
}

void Reseller::insert(Tx& tx, const std::string& password_hash) {
  std::string id = CreateUUID();
  // The column is_system_owner is not listed, so the new row gets the default of the schema.
  tx.exec(
      "insert into users(\n\t\t\t\tuuid,\n\t\t\t\tusername,\n\t\t\t\tdisplayname,\n\t\t\t\tpassword,\n\t\t\t\temail,\n"
      "\t\t\t\tcompany_name,\n\t\t\t\tcontact_name,\n\t\t\t\tphone,\n\t\t\t\taddress,\n\t\t\t\tnotes\n"
      "\t\t\t) values (?,?,?,?,?,?,?,?,?,?)",
      {id, Name, Displayname, Secret{password_hash}, Email, CompanyName, ContactName, Phone, Address, Notes});
  // Set only once the insert has succeeded, since Create returns this field as proof of creation.
  UUID = std::move(id);
}

void Reseller::update(Tx& tx, const std::string& password_hash) const {
  tx.exec(
      "update users\n\t\tset\n\t\t\tusername = ?,\n\t\t\tdisplayname = ?,\n\t\t\temail = ?,\n\t\t\tcompany_name = ?,\n"
      "\t\t\tcontact_name = ?,\n\t\t\tphone = ?,\n\t\t\taddress = ?,\n\t\t\tnotes = ?\n"
      "\t\twhere uuid = ? and is_system_owner = 0",
      {Name, Displayname, Email, CompanyName, ContactName, Phone, Address, Notes, UUID});
  // The condition in the SQL already protects a system owner's password. This test also keeps
  // end_sessions from logging out an owner whose password was not changed.
  if (!password_hash.empty() && !is_system_owner(tx, UUID)) {
    tx.exec("update users set\n\t\t\t\tpassword = ?\n\t\t\t\twhere uuid = ? and is_system_owner = 0",
            {Secret{password_hash}, UUID});
    end_sessions(tx, UUID);
  }
}

std::vector<list_reseller_type> ListResellers(DB& db, const std::string& requester) {
  return db.begin([&](Tx& tx) {
    std::vector<list_reseller_type> resellers;
    if (!is_system_owner(tx, requester)) return resellers;
    // The join returns one row per container, so a reseller can appear many times. An index is
    // stored, as a pointer would dangle when the vector grows.
    std::map<std::string, size_t> position;  // reseller id to its index in `resellers`
    tx.query(
        "select\n\t\t\tu.uuid,\n\t\t\tu.username,\n\t\t\tcoalesce(u.displayname, ''),\n"
        "\t\t\tcoalesce(u.company_name, ''),\n\t\t\tcoalesce(u.contact_name, ''),\n\t\t\tcoalesce(u.phone, ''),\n"
        "\t\t\tcoalesce(u.address, ''),\n\t\t\tcoalesce(u.email, ''),\n\t\t\tcoalesce(u.notes, ''),\n"
        "\t\t\tcoalesce(c.uuid, ''),\n\t\t\tcoalesce(c.name, '')\n\t\tfrom users u\n"
        "\t\tleft join containers c on (c.owner = u.uuid)\n\t\twhere u.is_system_owner = 0\n\t\torder by u.username",
        {},
        [&](std::string uuid, std::string name, std::string displayname, std::string company_name,
            std::string contact_name, std::string phone, std::string address, std::string email, std::string notes,
            std::string container_uuid, std::string container_name) {
          // The size passed here is the index the reseller will get if it is new; for a known one
          // try_emplace ignores it. Rows for A, A, B give A index 0, keep it on the second row,
          // and give B index 1. The list therefore keeps the username order of the query.
          auto [found, added] = position.try_emplace(uuid, resellers.size());
          if (added) {
            Reseller reseller{uuid, name, displayname, company_name, contact_name, phone, address, email, notes};
            resellers.push_back({std::move(reseller), {}});
          }
          resellers[found->second].Containers.push_back({std::move(container_uuid), std::move(container_name)});
        });
    return resellers;
  });
}

// No value can mean three things: the requester is no system owner, the id is unknown, or it
// belongs to a system owner.
std::optional<Reseller> GetReseller(DB& db, const std::string& requester, const std::string& id) {
  return db.begin([&](Tx& tx) {
    std::optional<Reseller> reseller;
    if (!is_system_owner(tx, requester)) return reseller;
    tx.query(
        "select\n\t\t\t\t\tusername,\n\t\t\t\t\tcoalesce(displayname,  ''),\n\t\t\t\t\tcoalesce(company_name, ''),\n"
        "\t\t\t\t\tcoalesce(contact_name, ''),\n\t\t\t\t\tcoalesce(phone, ''),\n\t\t\t\t\tcoalesce(address, ''),\n"
        "\t\t\t\t\tcoalesce(email, ''),\n\t\t\t\t\tcoalesce(notes, '')\n\t\t\t\tfrom users\n"
        "\t\t\t\twhere is_system_owner = 0 and uuid = ?",
        {id},
        [&](std::string name, std::string displayname, std::string company_name, std::string contact_name,
            std::string phone, std::string address, std::string email, std::string notes) {
          reseller = Reseller{id, name, displayname, company_name, contact_name, phone, address, email, notes};
        });
    return reseller;
  });
}

// Looks at all users, system owners included, and gives empty text for an unknown id. It needs no
// requester, unlike GetReseller.
std::string get_reseller_name(Tx& tx, const std::string& id) {
  std::string name;
  tx.query("select username from users where uuid = ?", {id}, [&](std::string found) { name = std::move(found); });
  return name;
}

std::string GetResellerName(DB& db, const std::string& id) {
  return db.begin([&](Tx& tx) { return get_reseller_name(tx, id); });
}

// Empty text stands both for an unknown id and for a user without a display name.
std::string get_reseller_displayname(Tx& tx, const std::string& id) {
  std::string name;
  tx.query("select coalesce(displayname, '') from users where uuid = ?", {id},
           [&](std::string found) { name = std::move(found); });
  return name;
}

std::string GetResellerDisplayname(DB& db, const std::string& id) {
  return db.begin([&](Tx& tx) { return get_reseller_displayname(tx, id); });
}

bool DeleteReseller(DB& db, const std::string& requester, const std::string& id) {
  return db.begin([&](Tx& tx) {
    if (!is_system_owner(tx, requester)) return false;
    // The reseller's containers are kept and merely lose their owner. Empty text is also what the
    // key upgrade leaves for an owner that names nothing.
    tx.exec("update containers set owner = '' where owner = ?", {id});
    tx.exec("delete from users where uuid = ?", {id});
    // Without this, the left join in LoginSession would still find the sessions of the deleted
    // user.
    end_sessions(tx, id);
    return true;
  });
}

// JSON.

Json ToJson(const User& user) { return Json{{"uuid", user.UUID}, {"username", user.Username}, {"email", user.Email}}; }

Json ToJson(const Reseller& reseller) {
  return Json{{"uuid", reseller.UUID},
              {"name", reseller.Name},
              {"displayname", reseller.Displayname},
              {"company_name", reseller.CompanyName},
              {"contact_name", reseller.ContactName},
              {"phone", reseller.Phone},
              {"address", reseller.Address},
              {"email", reseller.Email},
              {"notes", reseller.Notes}};
}

Json ToJson(const list_reseller_container_type& container) {
  return Json{{"uuid", container.UUID}, {"name", container.Name}};
}

Json ToJson(const list_reseller_type& reseller) {
  // The cast selects the overload for the base type; without it the function would call itself
  // without end.
  Json json = ToJson(static_cast<const Reseller&>(reseller));
  // Starting from an array makes a reseller with an empty list come out with an empty array.
  Json containers = Json::array();
  for (const auto& container : reseller.Containers) containers.push_back(ToJson(container));
  json["containers"] = std::move(containers);
  return json;
}

void DecodeJson(JsonReader& json, User& user) {
  json("uuid", user.UUID)("username", user.Username)("email", user.Email);
}

// The keys must stay the same as in ToJson, or a value written by one would not be read back by
// the other.
void DecodeJson(JsonReader& json, Reseller& reseller) {
  json("uuid", reseller.UUID)("name", reseller.Name)("displayname", reseller.Displayname)(
      "company_name", reseller.CompanyName)("contact_name", reseller.ContactName)("phone", reseller.Phone)(
      "address", reseller.Address)("email", reseller.Email)("notes", reseller.Notes);
}

void DecodeJson(JsonReader& json, list_reseller_container_type& container) {
  json("uuid", container.UUID)("name", container.Name);
}

void DecodeJson(JsonReader& json, list_reseller_type& reseller) {
  // The base fields are read first through the cast, which avoids endless recursion just as in
  // ToJson.
  DecodeJson(json, static_cast<Reseller&>(reseller));
  json("containers", reseller.Containers);
}

}  // namespace kx
