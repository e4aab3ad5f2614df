// The interpreter's "region" commands over the live region table.
#include <Utils.h>
#include <stdio.h>
#include <string.h>

#include "CommandText.h"
#include "CommonCLI.h"

using cli::isWord;
using cli::REPLY_MAX;

// Edits and prints the live region table. handleRegionCmd() splits the line into up to four words
// and picks the action from the second, while "region def" goes whole to handleRegionDef(), which
// builds a tree from one line by moving a cursor from parent to child. Most changes stay in memory
// until "region save"; only the "default" commands store the table at once. Lookups mostly accept
// the beginning of a name, and both methods write terminators into the command text they are
// given.
void CommonCLI::handleRegionDef(char* text, char* reply) {
  while (*text == ' ') text++;
  size_t len = strlen(text);
  while (len > 0 && text[len - 1] == ' ') text[--len] = 0;
  if (len == 0) {
    strcpy(reply, "Err - empty def");
    return;
  }
  RegionMap& map = *_region_map;
  // Names are placed under the cursor, which starts at the wildcard. "a b|a c" puts a at the top
  // and b under a, jumps back to a, and then puts c there as well.
  RegionEntry* cursor = map.getWildcard();
  char* seg = text;
  while (*seg) {
    char* end = strchr(seg, ' ');
    if (end) *end = 0;
    // Two spaces in a row give an empty segment, which is skipped.
    if (*seg) {
      char* name = seg;
      char* target = nullptr;
      char* mark = strpbrk(seg, "|,");
      if (mark) {
        *mark = 0;
        target = mark + 1;
      }
      if (!*name) {
        strcpy(reply, "Err - empty name");
        return;
      }
      if (target && !*target) {
        strcpy(reply, "Err - empty jump");
        return;
      }
      // Regions are placed as the line is read, so when a later segment fails, the earlier ones
      // stay in the table.
      RegionEntry* r = map.putRegion(name, cursor->id, 0);
      if (!r) {
        snprintf(reply, REPLY_MAX, "Err - put failed: %s", name);
        return;
      }
      // Clears the deny flag too, so a region named in a definition allows flooding even if it was
      // denied before.
      r->flags = 0;
      if (target) {
        // Looked up after the put, so a jump may also name the region just placed.
        cursor = map.findByNamePrefix(target);
        if (!cursor) {
          snprintf(reply, REPLY_MAX, "Err - unknown jump: %s", target);
          return;
        }
      } else {
        cursor = r;
      }
    }
    if (!end) break;
    seg = end + 1;
  }
  map.exportTo(reply, REPLY_MAX);
}

void CommonCLI::handleRegionCmd(char* command, char* reply) {
  // Commands that write no answer, such as "load", leave the reply empty.
  reply[0] = 0;
  while (*command == ' ') command++;
  // Tested before the split below, which would cut the definition into at most four parts.
  if (isWord(command, "region def")) {
    handleRegionDef(command + 10, reply);
    return;
  }
  RegionMap& map = *_region_map;
  const char* parts[4];
  int n = mesh::Utils::parseTextParts(command, parts, 4, ' ');
  const char* sub = n >= 2 ? parts[1] : "";
  const char* name = n >= 3 ? parts[2] : "";

  if (n == 1) {
    map.exportTo(reply, REPLY_MAX);
  } else if (n >= 2 && strcmp(sub, "load") == 0) {
    _callbacks->startRegionsLoad();
  } else if (n >= 2 && strcmp(sub, "save") == 0) {
    // The time is set before savePrefs() so that it is written along with the other preferences.
    _prefs->discovery_mod_timestamp = _rtc->getCurrentTime();
    savePrefs();
    strcpy(reply, _callbacks->saveRegions() ? "OK" : "Err - save failed");
  } else if (n >= 3 && (strcmp(sub, "allowf") == 0 || strcmp(sub, "denyf") == 0)) {
    RegionEntry* r = map.findByNamePrefix(name);
    if (!r) {
      strcpy(reply, "Err - unknown region");
    } else {
      // The words differ in their first letter: 'a' for "allowf" clears the deny bit, otherwise it
      // is set. Other flags are kept.
      if (sub[0] == 'a') r->flags &= (uint8_t)~REGION_DENY_FLOOD;
      else r->flags |= REGION_DENY_FLOOD;
      strcpy(reply, "OK");
    }
  } else if (n >= 3 && strcmp(sub, "get") == 0) {
    RegionEntry* r = map.findByNamePrefix(name);
    if (!r) {
      strcpy(reply, "Err - unknown region");
    } else {
      const char* f = (r->flags & REGION_DENY_FLOOD) ? "" : "F";
      RegionEntry* parent = map.findById(r->parent);
      // A parent with id 0 is the top level and is not printed.
      if (parent && parent->id != 0) snprintf(reply, REPLY_MAX, " %s (%s) %s", r->name, parent->name, f);
      else snprintf(reply, REPLY_MAX, " %s %s", r->name, f);
    }
  } else if (n >= 3 && strcmp(sub, "home") == 0) {
    RegionEntry* r = map.findByNamePrefix(name);
    if (!r) {
      strcpy(reply, "Err - unknown region");
    } else {
      map.setHomeRegion(r);
      snprintf(reply, REPLY_MAX, " home is now %s", r->name);
    }
  } else if (n == 2 && strcmp(sub, "home") == 0) {
    RegionEntry* r = map.getHomeRegion();
    snprintf(reply, REPLY_MAX, " home is %s", r ? r->name : "*");
  } else if (n >= 3 && strcmp(sub, "default") == 0 && strcmp(name, "<null>") == 0) {
    // "<null>" has to be caught before the general case, which would create a region of that name.
    map.setDefaultRegion(nullptr);
    _callbacks->onDefaultRegionChanged(nullptr);
    _callbacks->saveRegions();
    strcpy(reply, " default scope is now <null>");
  } else if (n >= 3 && strcmp(sub, "default") == 0) {
    RegionEntry* r = map.findByNamePrefix(name);
    // An unknown name is created at the top level. As the lookup goes by prefix, "eu" selects an
    // existing "eu-west" instead of creating a new region.
    if (!r) r = map.putRegion(name, 0, 0);
    if (!r) {
      strcpy(reply, "Err - region table full");
    } else {
      r->flags = 0;
      map.setDefaultRegion(r);
      _callbacks->onDefaultRegionChanged(r);
      _callbacks->saveRegions();
      snprintf(reply, REPLY_MAX, " default scope is now %s", r->name);
    }
  } else if (n == 2 && strcmp(sub, "default") == 0) {
    RegionEntry* r = map.getDefaultRegion();
    snprintf(reply, REPLY_MAX, " default scope is %s", r ? r->name : "<null>");
  } else if (n >= 3 && strcmp(sub, "put") == 0) {
    // Without a fourth word the region goes under the wildcard; a parent that is named but not
    // found is an error.
    RegionEntry* parent = n >= 4 ? map.findByNamePrefix(parts[3]) : map.getWildcard();
    if (!parent) {
      strcpy(reply, "Err - unknown parent");
    } else {
      RegionEntry* r = map.putRegion(name, parent->id, 0);
      if (!r) {
        strcpy(reply, "Err - unable to put");
      } else {
        r->flags = 0;
        strcpy(reply, "OK - (flood allowed)");
      }
    }
  } else if (n >= 3 && strcmp(sub, "remove") == 0) {
    // Removal asks for the full name, so a shortened one cannot delete a different region.
    RegionEntry* r = map.findByName(name);
    if (!r) strcpy(reply, "Err - not found");
    else strcpy(reply, map.removeRegion(*r) ? "OK" : "Err - not empty");
  } else if (n >= 3 && strcmp(sub, "list") == 0) {
    bool allowed = strcmp(name, "allowed") == 0;
    if (!allowed && strcmp(name, "denied") != 0) {
      strcpy(reply, "Err - use 'allowed' or 'denied'");
    } else if (map.exportNamesTo(reply, REPLY_MAX, REGION_DENY_FLOOD, !allowed) == 0) {
      strcpy(reply, "-none-");
    }
  } else {
    strcpy(reply, "Err - ??");
  }
}
