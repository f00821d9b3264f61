# The bundle's start-up script, a sample: the launcher runs it with bash as
# <bundle>/Contents/MacOS/../Resources/launcher.sh and hands it its own
# arguments. A game's script starts the game; this one starts the demo that
# plays a few seconds of it, with the libraries of the bundle's Plugins
# folder, and passes the arguments on (--out <folder>, --seconds <s>, --probe).
contents="$(cd "$(dirname "$0")/.." && pwd -P)"
echo "launcher.sh: starting $contents/MacOS/hollowmere-demo"
exec "$contents/MacOS/hollowmere-demo" --plugins "$contents/Plugins" "$@"
