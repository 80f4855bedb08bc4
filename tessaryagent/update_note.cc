/*
 * Holds the administrator note behind a mutex, so Set and Get can be called from any thread;
 * Server forwards its note and its nudge to members.
 */
#include "tessaryagent/update_note.h"

#include "tessaryagent/server.h"

namespace tessaryagent {

void updateNoteBox::Set(const std::string& note) {
  std::lock_guard lk(mu_);
  note_ = note;
}

std::string updateNoteBox::Get() const {
  std::lock_guard lk(mu_);
  return note_;
}

void Server::SetUpdateNote(const std::string& note) { updates_.Set(note); }

void Server::Nudge() { nudge_.Notify(); }

}  // namespace tessaryagent
