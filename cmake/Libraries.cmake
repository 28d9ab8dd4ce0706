# The libraries of the source folders and what each one links.
# Dependencies follow the subsystems: the link at the bottom, the programs' applications on top.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xtst xext xrandr xfixes xi xdamage x11-xcb xcb-shm)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2 SDL2_ttf fontconfig)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(ICU_I18N REQUIRED IMPORTED_TARGET icu-i18n)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
# Intel ISA-L: the erasure code of the video parity.
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
# libyuv ships no pkg-config file.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(Libyuv::yuv UNKNOWN IMPORTED)
set_target_properties(Libyuv::yuv PROPERTIES IMPORTED_LOCATION "${LIBYUV_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${LIBYUV_INCLUDE_DIR}")
corvessa_library(corvessa_platform platform Threads::Threads OpenSSL::Crypto PkgConfig::PULSE PkgConfig::X11
  PkgConfig::FFMPEG PkgConfig::SDL2 PkgConfig::PLIST PkgConfig::UUID PkgConfig::ICU_I18N PkgConfig::GLIB PkgConfig::ISAL Libyuv::yuv)
# Nothing calls the sanitizer's suppression hook; every binary takes it in anyway.
target_link_options(corvessa_platform INTERFACE "LINKER:--undefined=__lsan_default_suppressions")
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
corvessa_library(corvessa_common common corvessa_platform nlohmann_json::nlohmann_json PkgConfig::ICU_UC)
corvessa_library(corvessa_peerlink peerlink corvessa_common corvessa_platform)
corvessa_library(corvessa_files_storage files/storage corvessa_common corvessa_platform)
corvessa_library(corvessa_files_transfer files/transfer corvessa_files_storage corvessa_peerlink)
corvessa_library(corvessa_files_clipboard files/clipboard corvessa_files_transfer corvessa_peerlink)
# What both programs speak in a session: the features and their gate, the microphone packet,
# the pointer and telemetry reports, the stream settings key.
corvessa_library(corvessa_session session corvessa_peerlink)
corvessa_library(corvessa_client_media client/media corvessa_session corvessa_peerlink PkgConfig::OPUS)
corvessa_library(corvessa_host_media host/media corvessa_peerlink corvessa_session PkgConfig::OPUS)
corvessa_library(corvessa_host_files host/files corvessa_files_clipboard corvessa_files_transfer)
corvessa_library(corvessa_host_input host/input corvessa_host_media corvessa_session)
corvessa_library(corvessa_client_panel client/panel corvessa_files_clipboard corvessa_files_transfer)
corvessa_library(corvessa_client_app client/app corvessa_client_media corvessa_client_panel
  corvessa_files_clipboard corvessa_files_transfer corvessa_files_storage corvessa_peerlink)
corvessa_library(corvessa_host_app host/app corvessa_host_media corvessa_host_input corvessa_host_files corvessa_session
  corvessa_files_clipboard corvessa_files_transfer corvessa_files_storage corvessa_peerlink)
