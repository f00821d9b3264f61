# The libraries that the bundle never carries, as regular expressions on a
# library's file name (its soname), in two groups. Read by the install rules
# (cmake/Bundle.cmake, cmake/BundleClosure.cmake) and by the bundle's test,
# which allows exactly these from outside the bundle.
#
# HM_BUNDLE_EXCLUDE_SYSTEM: what every Linux system has and keeps compatible
# with older programs: glibc's own libraries (the dynamic loader, libc,
# libm, libpthread, libdl, librt and the rest of the glibc package), the
# C++ runtime libstdc++ and libgcc_s. Carrying them would break the bundle on
# a newer system, since the loader and libc must come from one glibc.
set(HM_BUNDLE_EXCLUDE_SYSTEM
  "^ld-linux.*\\.so"
  "^linux-(vdso|gate)\\.so"
  "^lib(c|m|mvec|pthread|dl|rt|resolv|util|anl|BrokenLocale|thread_db|c_malloc_debug)\\.so"
  "^libnss_[a-z0-9_]+\\.so"
  "^libstdc\\+\\+\\.so"
  "^libgcc_s\\.so")

# HM_BUNDLE_EXCLUDE_DESKTOP: what every desktop provides to the desktop
# backend: the X11, Wayland, GL and GTK client libraries, with what GTK is
# built on (GDK, GDK-pixbuf, Pango, HarfBuzz, fontconfig, FreeType, cairo,
# GLib). A library in the bundle that links GTK is a desktop library: its
# closure stops at these and at whatever only they need. The rest of the
# bundle (the platform library, the plug-ins, the demo) must run without a
# desktop, so everything they need is carried, even where it is on this list
# (cairo's X11 client libraries, for one).
set(HM_BUNDLE_EXCLUDE_DESKTOP
  "^libX[A-Za-z0-9_-]*\\.so"
  "^libxcb[a-z0-9_-]*\\.so"
  "^libxkbcommon[a-z0-9_-]*\\.so"
  "^libxshmfence\\.so"
  "^libwayland-[a-z]+\\.so"
  "^lib(GL|GLX|GLdispatch|GLESv1_CM|GLESv2|EGL|OpenGL|gbm|drm|vulkan|epoxy)\\.so"
  "^lib(gtk|gdk)-[0-9.]+\\.so"
  "^libgdk_pixbuf-[0-9.]+\\.so"
  "^libpango[a-z]*-[0-9.]+\\.so"
  "^libharfbuzz[a-z-]*\\.so"
  "^libgraphene-[0-9.]+\\.so"
  "^lib(fontconfig|freetype)\\.so"
  "^libcairo(-gobject)?\\.so"
  "^lib(glib|gobject|gio|gmodule|gthread)-2\\.0\\.so")

# A library of the bundle that links one of these is a desktop library.
set(HM_BUNDLE_DESKTOP_MARK "^lib(gtk|gdk)-[0-9.]+\\.so")
