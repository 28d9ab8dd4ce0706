#include "client/app/ZVI18n.h"

#include <mutex>
#include <unordered_map>

namespace corvessa {

namespace {

struct CatalogueEntry {
    const char* key;
    const char* english;
    const char* chinese;
};

// The texts the controller shows, in both languages. Keys are unique; the parent application's
// own texts are not carried here because the controller never looks them up.
constexpr CatalogueEntry kEntries[] = {
    {"common.connecting", "Connecting…", "正在连接…"},
    {"common.disabled", "Disabled", "已禁用"},
    {"connection.cancel", "Cancel connection", "取消连接"},
    {"connection.connectingTitle", "Connecting to {device}", "正在连接 {device}"},
    {"connection.establishing", "Establishing P2P channel", "正在建立 P2P 通道"},
    {"connection.handshakeDetail", "Waiting for the encrypted media handshake", "正在等待加密媒体握手"},
    {"connection.reconnecting", "Reconnecting…", "正在重新连接…"},
    {"connection.remoteDevice", "Remote device", "远端设备"},
    {"connection.routeAttempt", "Route {attempt} of {total} · {address}", "路由 {attempt}/{total} · {address}"},
    {"connection.ipv4Direct", "IPv4 direct", "IPv4 直连"},
    {"connection.ipv4Punch", "IPv4 hole punch", "IPv4 打洞"},
    {"connection.ipv6Direct", "IPv6 direct", "IPv6 直连"},
    {"feature.invalidManifest", "Feature support could not be verified.", "未能确认对方支持此功能。"},
    {"feature.peerUndeclared", "The other device did not declare feature support.", "对方未声明支持此功能。"},
    {"feature.peerUnsupported", "The other device does not support this feature.", "对方版本不支持此功能。"},
    {"files.back", "Back", "后退"},
    {"files.browserError", "Error {error}: {path}", "错误 {error}：{path}"},
    {"files.cancel", "Cancel", "取消"},
    {"files.copy", "Copy", "复制"},
    {"files.downloadRefused", "Download refused: {reason}", "下载被拒绝：{reason}"},
    {"files.forward", "Forward", "前进"},
    {"files.local", "Local", "本机"},
    {"files.localFilesystemBusy", "Local filesystem is busy", "本机文件系统繁忙"},
    {"files.localFilesystemRoots", "local filesystem roots", "本机文件系统根目录"},
    {"files.localFilesystemTimedOut", "Local filesystem request timed out", "本机文件系统请求超时"},
    {"files.modified", "Modified", "修改时间"},
    {"files.move", "Move", "移动"},
    {"files.name", "Name", "名称"},
    {"files.newFolder", "New folder", "新建文件夹"},
    {"files.noAccessibleLocalRoots", "No accessible local filesystem roots", "没有可访问的本机文件系统根目录"},
    {"files.noAccessibleRemoteRoots", "No accessible remote filesystem roots", "没有可访问的远端文件系统根目录"},
    {"files.operationFailed", "Operation failed: {reason}", "操作失败：{reason}"},
    {"files.refresh", "Refresh", "刷新"},
    {"files.remote", "Remote", "远端"},
    {"files.remoteListBusy", "Remote folder {path} is busy", "远端文件夹 {path} 繁忙"},
    {"files.remoteListError", "Remote folder error {error}: {path}", "远端文件夹错误 {error}：{path}"},
    {"files.remoteListFailed", "Cannot open {path}: {reason}", "无法打开 {path}：{reason}"},
    {"files.remoteListLoading", "Loading remote folder {path}…", "正在加载远端文件夹 {path}…"},
    {"files.remoteListRetry", "{reason}. Press Refresh to retry.", "{reason}。请点击刷新重试。"},
    {"files.remoteListRetrying", "{reason}; retrying…", "{reason}；正在重试…"},
    {"files.remoteListTimedOut", "Remote folder {path} did not finish loading", "远端文件夹 {path} 未完成加载"},
    {"files.remoteRootsBusy", "Remote filesystem is busy", "远端文件系统繁忙"},
    {"files.remoteRootsError", "Remote filesystem error {error}", "远端文件系统错误 {error}"},
    {"files.remoteRootsFailed", "Cannot browse the remote device: {reason}", "无法浏览远程设备：{reason}"},
    {"files.remoteRootsLoading", "Loading remote filesystem…", "正在加载远端文件系统…"},
    {"files.remoteRootsRetry", "{reason}. Press Refresh to retry.", "{reason}。请点击刷新重试。"},
    {"files.remoteRootsRetrying", "{reason}; retrying…", "{reason}；正在重试…"},
    {"files.remoteRootsTimedOut", "Remote filesystem request timed out", "远端文件系统请求超时"},
    {"files.size", "Size", "大小"},
    {"files.transferFailedReason", "Failed: {reason}", "失败：{reason}"},
    {"files.type", "Type", "类型"},
    {"files.up", "Up", "上一级"},
    {"files.waiting", "Waiting: {reason}", "等待中：{reason}"},
    {"files.waitingConflict", "Waiting: {name} exists on the remote device", "等待中：远端设备上已有 {name}"},
    {"files.waitingPaused", "the copy is paused", "复制已暂停"},
    {"files.waitingReconnect", "reconnecting to the remote device", "正在重新连接远端设备"},
    {"files.verifying", "Verifying…", "正在校验…"},
    {"files.preparing", "Preparing…", "正在准备…"},
    {"files.windowTitle", "Corvessa - Files", "Corvessa - 文件"},
    {"files.reason.unspecified", "Refused by the remote device", "远程设备拒绝了此操作"},
    {"files.reason.unspecifiedCode", "Refused by the remote device (error {error})", "远程设备拒绝了此操作（错误 {error}）"},
    {"files.reason.signInRequired", "Sign in to Windows on the remote device first", "请先在远程设备上登录 Windows"},
    {"files.reason.diskFull", "Not enough disk space", "磁盘空间不足"},
    {"files.reason.notWritable", "The destination folder cannot be written to", "无法写入目标文件夹"},
    {"files.reason.notFound", "The file or folder no longer exists", "文件或文件夹已不存在"},
    {"files.reason.accessDenied", "Permission denied", "没有访问权限"},
    {"files.reason.inUse", "The file is in use by another program", "文件正被其他程序使用"},
    {"files.reason.alreadyExists", "An item with this name already exists", "已存在同名项目"},
    {"files.reason.cancelled", "Cancelled on the remote device", "已在远程设备上取消"},
    {"files.reason.busy", "The remote device is busy; try again later", "远程设备正忙，请稍后重试"},
    {"files.reason.protocol", "The remote device runs an incompatible version of Corvessa; update both devices", "远程设备上的 Corvessa 版本不兼容，请把两台设备都更新到最新版本"},
    {"files.reason.verifyFailed", "The received files did not pass verification", "收到的文件未通过校验"},
    {"files.reason.sourceChanged", "A file changed while it was being sent", "文件在发送过程中被修改"},
    {"files.notSent", "Not sent: {name}: {reason}", "未发送：{name}：{reason}"},
    {"files.reason.nameNotSendable", "its name holds a backslash or a line break", "名称中含有反斜杠或换行"},
    {"files.reason.unreadable", "the folder cannot be read", "无法读取该文件夹"},
    {"files.reason.symbolicLink", "it is a symbolic link", "这是一个符号链接"},
    {"files.reason.specialFile", "it is not a regular file", "这不是普通文件"},
    {"files.reason.systemError", "System error {error}", "系统错误 {error}"},
    {"files.notShown", "Not shown: {name}: {reason}", "未显示：{name}：{reason}"},
    {"files.reason.notFullPath", "type a full path, beginning with / or ~", "请输入以 / 或 ~ 开头的完整路径"},
    {"files.reason.homeUnknown", "the remote device has not named its home folder yet", "远端设备尚未告知其主文件夹"},
    {"guests.connectedDevices", "Other connected devices", "其他已连接设备"},
    {"guests.kick", "Disconnect guest", "断开控制端"},
    {"overlay.applyingStreamSettings", "Applying stream settings…", "正在应用串流设置…"},
    {"overlay.audio", "Audio", "音频"},
    {"overlay.muted", "Muted", "已静音"},
    {"overlay.bandwidth", "Bandwidth", "带宽"},
    {"overlay.bitrateAutomaticNow", "Auto · now {bitrate} Mbps", "自动 · 当前 {bitrate} Mbps"},
    {"overlay.codec", "Codec", "编码格式"},
    {"overlay.decoder", "Decoder", "解码器"},
    {"overlay.detectingRemoteDisplays", "Detecting remote displays…", "正在检测远端显示器…"},
    {"overlay.disconnect", "Disconnect", "断开连接"},
    {"overlay.fileTransfer", "File transfer", "文件传输"},
    {"overlay.fullscreen", "Fullscreen", "全屏"},
    {"overlay.localDisplay", "Local display", "本地显示器"},
    {"overlay.microphone", "Microphone passthrough", "麦克风透传"},
    {"overlay.microphoneBridgeMissing", "Remote virtual microphone missing", "远端缺少虚拟麦克风"},
    {"overlay.microphoneBridgeRetry", "Retry detection", "重新检测"},
    {"overlay.microphoneCaptureFailed", "Microphone - Capture failed", "麦克风 - 采集失败"},
    {"overlay.microphoneConnecting", "Microphone - Connecting…", "麦克风 - 正在连接…"},
    {"overlay.microphoneDefaultRestored", "Microphone - Remote default restored", "麦克风 - 已恢复远端默认输入"},
    {"overlay.microphoneDefaultUnavailable", "Microphone - Automatic remote default unavailable", "麦克风 - 无法自动设置远端默认输入"},
    {"overlay.microphoneHostUnsupported", "The sharing device doesn't support a microphone", "共享的设备不支持麦克风"},
    {"overlay.microphoneReady", "Microphone - Ready", "麦克风 - 就绪"},
    {"overlay.microphoneReadyDefault", "Microphone - Ready (remote default input)", "麦克风 - 就绪（已设为远端默认输入）"},
    {"overlay.microphoneUnavailable", "Microphone - Unavailable", "麦克风 - 不可用"},
    {"overlay.microphoneUserOverride", "Microphone - Remote default changed by user", "麦克风 - 用户已更改远端默认输入"},
    {"overlay.noRemoteDisplay", "No remote display reported", "远端未报告显示器"},
    {"overlay.primary", "Primary", "主显示器"},
    {"overlay.reconnectingMedia", "Connection interrupted. Reconnecting…", "连接中断，正在重新连接…"},
    {"overlay.refreshRate", "Refresh rate / FPS", "刷新率 / FPS"},
    {"overlay.remoteDisplay", "Remote display", "远端显示器"},
    {"overlay.resolution", "Resolution", "分辨率"},
    {"overlay.streamSettingsReverted", "Those stream settings didn't work on this connection, so the previous settings are back.", "这组串流设置在当前网络下无法正常播放，已恢复之前的设置。"},
    {"overlay.switchingResolution", "Switching remote resolution…", "正在切换远端分辨率…"},
    {"overlay.waitingForStream", "Waiting for stream", "正在等待串流"},
    {"overlay.windowed", "Windowed", "窗口模式"},
    {"settings.decoderHardware", "Hardware", "硬件"},
    {"settings.defaultMicrophone", "Default system microphone", "默认系统麦克风"},
    {"settings.display", "Display", "显示器"},
    {"settings.keepHostResolution", "Keep remote resolution", "保持远程分辨率"},
    {"settings.matchClientResolution", "Match this display", "匹配本机显示器"},
    {"settings.preferHevc", "Automatic", "自动"},
    {"settings.vbCableGet", "Get VB-CABLE", "获取 VB-CABLE"},
    {"settings.vbCableLicensing", "Licensing", "许可说明"},
    {"windowsUi.automaticRecommendedBitrate", "Auto (recommended {bitrate} Mbps)", "自动（推荐 {bitrate} Mbps）"},
};

using Table = std::unordered_map<std::string_view, std::string_view>;

struct Catalogue {
    Table english;
    Table chinese;
};

const Catalogue& catalogue() {
    static const Catalogue built = [] {
        Catalogue c;
        constexpr size_t count = sizeof(kEntries) / sizeof(kEntries[0]);
        c.english.reserve(count);
        c.chinese.reserve(count);
        for (const auto& entry : kEntries) {
            c.english.emplace(entry.key, entry.english);
            c.chinese.emplace(entry.key, entry.chinese);
        }
        return c;
    }();
    return built;
}

std::mutex& languageLock() {
    static std::mutex lock;
    return lock;
}

ZVI18n::Language& languageValue() {
    static ZVI18n::Language language = ZVI18n::Language::english;
    return language;
}

void replaceAll(std::string& text, const std::string& pattern, const std::string& value) {
    if (pattern.empty()) return;
    size_t at = 0;
    while ((at = text.find(pattern, at)) != std::string::npos) {
        text.replace(at, pattern.size(), value);
        at += value.size();
    }
}

}  // namespace

std::string ZVI18n::localizedText(std::string_view key, const Arguments& arguments) {
    Language language = currentLanguage();
    const Catalogue& c = catalogue();
    std::string text;
    bool found = false;
    if (language == Language::simplifiedChinese) {
        if (auto it = c.chinese.find(key); it != c.chinese.end()) {
            text = std::string(it->second);
            found = true;
        }
    }
    if (!found) {
        if (auto it = c.english.find(key); it != c.english.end()) text = std::string(it->second);
    }
    for (const auto& [name, value] : arguments) replaceAll(text, "{" + name + "}", value);
    return text;
}

bool ZVI18n::selectLocale(std::string_view locale) {
    Language language;
    if (locale == "en-US") {
        language = Language::english;
    } else if (locale == "zh-CN") {
        language = Language::simplifiedChinese;
    } else {
        return false;
    }
    std::lock_guard<std::mutex> guard(languageLock());
    languageValue() = language;
    return true;
}

ZVI18n::Language ZVI18n::currentLanguage() {
    std::lock_guard<std::mutex> guard(languageLock());
    return languageValue();
}

std::string ZVI18n::currentLocale() {
    return currentLanguage() == Language::simplifiedChinese ? "zh-CN" : "en-US";
}

size_t ZVI18n::keyCount() { return catalogue().english.size(); }

}  // namespace corvessa
