#pragma once

#include <string>

// What the program's surroundings say about where its files belong.
struct AppPathFacts {
    std::string programDir; // the executable's folder, ending with "/"
    bool programDirWritable = false;
    bool installedDataDir = false; // "<programDir>../share/quorvix/" exists
    std::string home;              // the user's home folder ("" when unknown)
    std::string configHome;        // $XDG_CONFIG_HOME as set (may be empty or relative)
    std::string stateHome;         // $XDG_STATE_HOME as set
    std::string videosDir;         // what "xdg-user-dir VIDEOS" answered ("" when it did not)
};

// The places of the program's files, decided once at start-up.
//
// A program in a writable folder of its own (a build tree, a copy in the
// user's home) keeps everything beside itself: the settings "default.cfg", the
// log, the style sheet and the shutter sound, with recordings in "video/" there.
// An installed program (its folder not writable, or a bin/ folder with
// "../share/quorvix/" beside it) reads its data files from that data folder,
// keeps the settings in $XDG_CONFIG_HOME/quorvix/ and the log in
// $XDG_STATE_HOME/quorvix/ (~/.config and ~/.local/state when those are unset
// or not absolute), and records into the user's videos folder + "Quorvix/".
//
// A default-constructed object names every file relative to the current
// directory.
class AppPaths {
public:
    // Decides the places from `facts`. 0, or -1 when the user's folders are
    // needed but no home folder is known (the places are then unchanged).
    int Resolve(const AppPathFacts& facts);
    // Creates the settings and log folders, and missing folders above them,
    // for the user alone (mode 0700, whatever the umask); existing folders
    // keep their mode. The output folder is not made here: a recording makes
    // it as the user's other folders are made (0777 less the umask).
    // 0, or -1 with the folder in `dir` and the cause in `reason`.
    int CreateFolders(std::string& dir, std::string& reason) const;

    // The facts of this process: the executable's folder and whether a file
    // can be created in it, the environment, and "xdg-user-dir VIDEOS" (run
    // only when it is on the search path, and given a few seconds).
    static AppPathFacts Probe();

    bool Portable() const { return m_portable; }
    // Each folder is "" (the current directory) or ends with "/".
    const std::string& ProgramDir() const { return m_programDir; }
    const std::string& ConfigDir() const { return m_configDir; }
    const std::string& StateDir() const { return m_stateDir; }
    const std::string& DataDir() const { return m_dataDir; }
    // The output folder when the settings name none; created by the recording.
    const std::string& DefaultVideoFolder() const { return m_videoFolder; }

private:
    bool m_portable = true;
    std::string m_programDir;
    std::string m_configDir;
    std::string m_stateDir;
    std::string m_dataDir;
    std::string m_videoFolder = "video/";
};

// The places of this process, set by start-up.
extern AppPaths g_appPaths;

// Full names of the program's files in the places of g_appPaths.
std::string DataFilePath(const std::string& name); // read-only data: "default.skin", "shutter.wav"
std::string ConfigFilePath();                      // "default.cfg"
std::string LogFilePath();                         // "quorvix.log.txt"
std::string PreviousLogFilePath();                 // "quorvix.log.1.txt"
