#pragma once
// The node's preference file "/prefs.json", and the one-time conversion of
// the fixed-layout record "/com_prefs" of an earlier layout into it.
class NodePrefs;
class PortduinoMeshFS;

class PrefsFile {
public:
  static constexpr const char* PATH = "/prefs.json";
  static constexpr const char* LEGACY_PATH = "/com_prefs";

  // "/prefs.json" over `prefs`; without one, a legacy record converted into
  // it (without one either, `prefs` stays as it is).
  static void load(PortduinoMeshFS& fs, NodePrefs& prefs);
  // Replaces "/prefs.json" as a whole; false, keeping the previous file,
  // when it could not be written completely.
  static bool save(PortduinoMeshFS& fs, NodePrefs& prefs);
  // Reads a legacy record over `prefs` and clamps its values into range; past
  // the end of a short record the fields keep their values.
  static void loadLegacy(PortduinoMeshFS& fs, const char* filename, NodePrefs& prefs);
};
