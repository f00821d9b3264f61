/*
 * Opens the four libraries and fills one table of function pointers per family of exports. The
 * Libraries constructor opens them by their place in LibraryNames(), then Bind() looks up each
 * family through Library::get(), which notes what is missing. A family is complete only when its
 * own lookups all succeed, so one library can offer some features and lack others. The pointers
 * hold only while their Library lives, since its destructor closes the handle.
 */
#include "libraries.h"

#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstdlib>

namespace demo {

Library::Library(const std::string& folder, const std::string& name) : name_(name) {
  const std::string path = folder + "/" + name + ".so";
  // RTLD_NOW resolves the library's undefined functions here, so an unmet dependency fails the
  // load and not a later call. RTLD_LOCAL keeps its symbols from resolving those of libraries
  // loaded later.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = dlerror();
    // dlerror() may return null, hence the fallback text.
    error_ = e ? e : "cannot open " + path;
  }
}

Library::~Library() {
  if (handle_) dlclose(handle_);
}

void* Library::find(const char* symbol) const {
  // The test matters: glibc takes a null handle as RTLD_DEFAULT and would search the whole program
  // for the symbol.
  return handle_ ? dlsym(handle_, symbol) : nullptr;
}

std::string Library::file() const {
  link_map* map = nullptr;
  if (!handle_ || dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return "";
  char resolved[PATH_MAX];
  // When realpath() fails, the loader's own name for the file is returned. Either text is copied
  // into the string before resolved goes away.
  return realpath(map->l_name, resolved) ? resolved : map->l_name;
}

namespace {

// Looks up one family's exports; the family is complete when none is missing.
template <class Exports, class Lookup>
void Bind(Library& library, Exports& exports, Lookup lookup) {
  // Families share a library and its growing missing list, so only growth during this lookup
  // counts. If the picture lacks one export, the list goes from 0 to 1; the alert then starts at 1
  // and is complete if it stays there.
  const size_t before = library.missing().size();
  lookup(library, exports);
  exports.complete = library.loaded() && library.missing().size() == before;
}

}  // namespace

Libraries::Libraries(const std::string& folder)
    : critterLibrary(folder, LibraryNames()[0].name),
      timelapseLibrary(folder, LibraryNames()[1].name),
      captureLibrary(folder, LibraryNames()[2].name),
      trackpadLibrary(folder, LibraryNames()[3].name) {
  // Each pointer's type comes from its field in the struct, and nothing checks it against the
  // library. A changed signature must be changed in both places.
  Bind(critterLibrary, critters, [](Library& l, CritterExports& e) {
    l.get(e.Version, "HMCritters_Version");
    l.get(e.SourceHash, "HMCritters_SourceHash");
    l.get(e.Problem, "HMCritters_Problem");
    l.get(e.IsOpen, "HMCritters_IsOpen");
    l.get(e.Open, "HMCritters_Open");
    l.get(e.Close, "HMCritters_Close");
    l.get(e.Fade, "HMCritters_Fade");
    l.get(e.Clock, "HMCritters_Clock");
    l.get(e.LayerCount, "HMCritters_LayerCount");
    l.get(e.ImageRows, "HMCritters_ImageRows");
    l.get(e.ImageDone, "HMCritters_ImageDone");
    l.get(e.Submit, "HMCritters_Submit");
  });
  Bind(critterLibrary, picture, [](Library& l, PictureExports& e) {
    l.get(e.State, "HMPicture_State");
    l.get(e.Age, "HMPicture_Age");
    l.get(e.Info, "HMPicture_Info");
    l.get(e.Open, "HMPicture_Open");
    l.get(e.Place, "HMPicture_Place");
    l.get(e.Fade, "HMPicture_Fade");
    l.get(e.Close, "HMPicture_Close");
    l.get(e.IsOpen, "HMPicture_IsOpen");
  });
  Bind(critterLibrary, alert, [](Library& l, AlertExports& e) {
    l.get(e.Show, "HMAlert_Show");
    l.get(e.Close, "HMAlert_Close");
    l.get(e.IsOpen, "HMAlert_IsOpen");
  });
  Bind(critterLibrary, metal, [](Library& l, MetalExports& e) {
    l.get(e.PluginLoad, "UnityPluginLoad");
    l.get(e.PluginUnload, "UnityPluginUnload");
    l.get(e.Ready, "HMMetal_Ready");
    l.get(e.Event, "HMMetal_Event");
    l.get(e.Count, "HMMetal_Count");
    l.get(e.LastError, "HMMetal_LastError");
  });
  Bind(timelapseLibrary, timelapse, [](Library& l, TimelapseExports& e) {
    l.get(e.Version, "HMTimelapse_Version");
    l.get(e.SourceHash, "HMTimelapse_SourceHash");
    l.get(e.EncodeJpegs, "HMTimelapse_EncodeJpegs");
    l.get(e.AppendJpeg, "HMTimelapse_AppendJpeg");
  });
  Bind(captureLibrary, capture, [](Library& l, CaptureExports& e) {
    l.get(e.Version, "HMCapture_Version");
    l.get(e.SourceHash, "HMCapture_SourceHash");
    l.get(e.LastError, "HMCapture_LastError");
    l.get(e.Start, "HMCapture_Start");
    l.get(e.Append, "HMCapture_Append");
    l.get(e.Appended, "HMCapture_Appended");
    l.get(e.Dropped, "HMCapture_Dropped");
    l.get(e.Finish, "HMCapture_Finish");
  });
  // Bound apart from the recorder in the same library, so a build without the panel can still
  // record.
  Bind(captureLibrary, panel, [](Library& l, PanelExports& e) {
    l.get(e.OpenPanel, "HMCapture_OpenPanel");
  });
  Bind(trackpadLibrary, trackpad, [](Library& l, TrackpadExports& e) {
    l.get(e.Version, "HMTrackpad_Version");
    l.get(e.EventSize, "HMTrackpad_EventSize");
    l.get(e.SourceHash, "HMTrackpad_SourceHash");
    l.get(e.Start, "HMTrackpad_Start");
    l.get(e.Stop, "HMTrackpad_Stop");
    l.get(e.Running, "HMTrackpad_Running");
    l.get(e.Read, "HMTrackpad_Read");
    l.get(e.Dropped, "HMTrackpad_Dropped");
  });
}

// In the order of the Libraries members.
const std::vector<LibraryName>& LibraryNames() {
  // Built on the first call, so it is ready whenever a Libraries is constructed. Reordering the
  // entries would open the wrong file for a member.
  static const std::vector<LibraryName> names = {{"HollowmereCritters", "HMCritters"},
                                                 {"HollowmereTimelapse", "HMTimelapse"},
                                                 {"ReportCapture", "HMCapture"},
                                                 {"GesturePad", "HMTrackpad"}};
  return names;
}

}  // namespace demo
