#include "platform/ThreadName.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

namespace Kobrinth::Platform {

namespace {

// The program's threads whose names do not fit, and the forms that tools
// show for them.  A trailing '*' matches any rest, which the short form
// keeps after its own text (the process monitor's pid).
struct ShortForm {
  const char* name;
  const char* system;
};
constexpr ShortForm kShortForms[] = {
    {"Policy Handler Thread", "Policy Handler"},     {"StreamingProcessThread", "StreamingProc"},
    {"Streaming Storage Thread", "Streaming Store"}, {"Exception Handler", "Exception Hdlr"},
    {"Fatal Exception Handler", "Fatal Exc Hdlr"},   {"Async Signal Handler", "Async Signal"},
    {"NamedPipe Server Thread", "NamedPipe Srv"},    {"NamedPipe Client Thread", "NamedPipe Cli"},
    {"Kobrinth Thread Pool Worker", "Pool Worker"},  {"Kobrinth Parallel Worker", "Parallel Worker"},
    {"Transfer Progress", "Xfer Progress"},          {"Process Monitor Thread (PID: *", "Monitor "},
};

void Copy(char* buffer, size_t size, const char* text, size_t length) {
  if (length > size - 1) length = size - 1;
  memcpy(buffer, text, length);
  buffer[length] = 0;
}

// Removes every occurrence of `word` that stands alone or ends a joined
// word ("StreamingProcessThread"), with the space before or after it.
void RemoveWord(char* text, const char* word) {
  const size_t wordLength = strlen(word);
  for (char* at = strstr(text, word); at; at = strstr(at, word)) {
    const bool endsWord = at[wordLength] == 0 || at[wordLength] == ' ';
    if (!endsWord) {
      at += wordLength;
      continue;
    }
    char* from = at + wordLength;
    char* to = at;
    if (to > text && to[-1] == ' ')
      --to;
    else if (*from == ' ')
      ++from;
    memmove(to, from, strlen(from) + 1);
    at = to;
  }
}

}  // namespace

void SystemThreadName(const char* name, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  if (!name) return;
  if (size > kSystemThreadNameLength + 1) size = kSystemThreadNameLength + 1;
  const size_t length = strlen(name);
  if (length < size) {
    Copy(buffer, size, name, length);
    return;
  }
  for (const ShortForm& form : kShortForms) {
    const size_t formLength = strlen(form.name);
    if (form.name[formLength - 1] == '*') {
      if (strncmp(name, form.name, formLength - 1) != 0) continue;
      // The rest up to a closing parenthesis: "Monitor 4242".
      const char* rest = name + formLength - 1;
      size_t restLength = strcspn(rest, ")");
      char joined[64];
      snprintf(joined, sizeof joined, "%s%.*s", form.system, static_cast<int>(restLength), rest);
      Copy(buffer, size, joined, strlen(joined));
      return;
    }
    if (strcmp(name, form.name) == 0) {
      Copy(buffer, size, form.system, strlen(form.system));
      return;
    }
  }
  char shorter[256];
  Copy(shorter, sizeof shorter, name, length);
  if (strncmp(shorter, "Kobrinth ", 9) == 0) memmove(shorter, shorter + 9, strlen(shorter + 9) + 1);
  if (strlen(shorter) >= size) RemoveWord(shorter, "Thread");
  size_t keep = strlen(shorter);
  if (keep >= size) {
    keep = size - 1;
    // Cut at a word end when one is near; a single long word is cut where it must be.
    size_t space = keep;
    while (space > 0 && shorter[space] != ' ') --space;
    if (space >= keep / 2) keep = space;
  }
  while (keep > 0 && shorter[keep - 1] == ' ') --keep;
  Copy(buffer, size, shorter, keep);
}

void NameCurrentThread(const char* name) {
  if (!name || !name[0]) return;
  char system[kSystemThreadNameLength + 1];
  SystemThreadName(name, system, sizeof system);
  if (system[0]) pthread_setname_np(pthread_self(), system);
}

}  // namespace Kobrinth::Platform
