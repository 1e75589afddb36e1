# QUOR_CACHE_FOLDER: the folder tools/bootstrap.sh builds and fetches the
# dependencies into, chosen as tools/fetch_*.sh choose it
# ($QUOR_CACHE_DIR, else $XDG_CACHE_HOME/quor, else ~/.cache/quor).
if(DEFINED ENV{QUOR_CACHE_DIR})
  set(QUOR_CACHE_FOLDER "$ENV{QUOR_CACHE_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(QUOR_CACHE_FOLDER "$ENV{XDG_CACHE_HOME}/quor")
else()
  set(QUOR_CACHE_FOLDER "$ENV{HOME}/.cache/quor")
endif()
