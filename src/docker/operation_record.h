// The record on disk of one installation, removal or rename of a sandbox: what
// the operation is about to do, written whole and flushed before its first
// engine change, rewritten as it learns ids, removed once its last record
// (state file, Host block) is written. A crash leaves it behind, and the next
// start finishes or undoes the operation from what the engine shows before any
// reconcile pass; while a record stands, no pass writes a Host block for its
// names. One file per operation in "operations" beside the state file, named
// after the lock key of the operation's first name (whose lock the operation
// holds while its record lives). Blocking file and engine work; any thread but
// the GTK one.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/result.h"

namespace docker::container {

// The label whose value, a token of the installation's record, marks the
// container that installation created: the record knows its container by it
// before the create has answered with the id.
inline constexpr const char* OPERATION_LABEL_KEY = "us.halvorix.tarnow.operation";
// A record larger than this is no record of ours.
inline constexpr std::size_t MAX_OPERATION_RECORD_BYTES = 64 * 1024;

struct OperationRecord {
  enum class Kind { Install, Remove, Rename };
  Kind kind = Kind::Install;
  std::string name;                  // the sandbox's name (before a rename)
  std::string new_name;              // a rename's new name
  std::string token;                 // an installation's OPERATION_LABEL_KEY value
  std::string container_id;          // once known
  std::vector<std::string> volumes;  // an installation's: those it made; a removal's: those it removes
  std::string key_path;              // an installation's private key

  // The names no pass writes a Host block for while the record stands.
  std::vector<std::string> names() const;
  bool operator==(const OperationRecord&) const = default;
};

// The record as the file holds it, and back; an error for anything that is
// not a whole record of a known kind with valid sandbox names.
std::string to_text(const OperationRecord& record);
base::Result<OperationRecord> parse_operation_record(std::string_view text);

// "operations" in the application-data folder, mode 700 and the user's own.
base::Result<std::string> operation_folder();

// The record of a running operation: written by begin(), rewritten by
// update(), removed when the journal ends (the operation done, or undone by
// itself). The operation holds the rebuild lock of the record's names all the
// while.
class OperationJournal {
 public:
  static base::Result<OperationJournal> begin(OperationRecord record);
  OperationJournal(OperationJournal&& other) noexcept;
  OperationJournal& operator=(OperationJournal&&) = delete;
  OperationJournal(const OperationJournal&) = delete;
  ~OperationJournal();

  const OperationRecord& record() const { return record_; }
  // Notes the container's id and writes the record again.
  base::Status set_container_id(const std::string& id);
  // Leaves the record in place when the journal ends: the operation could
  // not write its last records, and the next start (or pass) finishes it.
  void keep() { path_.clear(); }

 private:
  OperationJournal(OperationRecord record, std::string path) : record_(std::move(record)), path_(std::move(path)) {}
  OperationRecord record_;
  std::string path_;  // empty once moved from
};

// A fresh token for an installation's record.
std::string new_operation_token();

// The names of every readable record the folder holds now: what the
// reconcile pass writes no block for.
std::set<std::string> names_under_operation();

// Finishes or undoes every record that an ended run left (its names' locks
// free), each one "[operation-recovery] {name}: {what}" line on standard
// error:
// - an installation is completed (Host block with its own key, state entry)
//   when its container (the record's id, or the one carrying its token, and
//   this user's) runs with the key in authorized_keys, or its state entry is
//   written already; otherwise that container goes by its id with the volumes
//   the record says it made (unused, and this user's when they carry an owner
//   label), and the Host block when no state entry holds the name;
// - a removal is finished: the container by its id when it is still there and
//   this user's, the volumes it was removing (unused), the state entry, the
//   Host block;
// - a rename ends with one name: the container under the new name gets the
//   record and the Host block moved to it; under the old name nothing changed.
// A record that cannot be read, or whose finishing failed, stays, with a line
// saying so; the state file's errors are returned.
base::Status recover_operations(const base::AppHandle& app);
// recover_operations when the engine answers and the state file can be read:
// what start-up and the background loop run before a pass.
void mend_interrupted_operations(const base::AppHandle& app);

}  // namespace docker::container
