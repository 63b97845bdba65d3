// kova host run's notifications around the material UI actions and the save: 13 before the
// first byte of the file, 143 after a renderer action, 4096 after a renderer setting, once each.
#include "kova_source_dir.h"
#include "tools/kova/host/host_run.h"

#include "platform/host/module.h"
#include "platform/host/notify.h"
#include "platform/host/scene_services.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// What the callback has heard so far. The two vectors grow together, so fileExisted[i] belongs to
// codes[i].
struct Heard {
    std::string savePath;
    std::vector<int> codes;
    std::vector<bool> fileExisted;
};

// param is the Heard given at registration. The file is looked for during the notification itself,
// because after the run it exists in any case.
void hear(void* param, NotifyInfo* info) {
    auto* heard = static_cast<Heard*>(param);
    heard->codes.push_back(info->intcode);
    heard->fileExisted.push_back(std::filesystem::exists(heard->savePath));
}

TEST(MaterialUiNotifications, SaveRendererAndSettingsEachOnceInOrder) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kova-matui-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string scene = (dir / "scene.json").string();
    // The unnamed stream is destroyed at the end of this statement, so the scene is flushed and
    // closed before the run reads it.
    std::ofstream(scene) << R"({"format": "kova-host-scene", "version": 1, "actions": [
        {"do": "renderer", "class": "KovaRendererGPU"},
        {"do": "rendererParam", "param": "useLocalSubdivs", "value": 1}]})";
    Heard heard;
    heard.savePath = (dir / "saved.kvhs").string();
    for (int code :
         {NOTIFY_FILE_PRE_SAVE, NOTIFY_POST_RENDERER_CHANGE, NOTIFY_RENDER_SETTINGS_CHANGED}) {
        RegisterNotification(hear, &heard, code);
    }
    kovahost::HostRunOptions options;
    options.scene = scene;
    options.moduleDirs = {KOVA_MODULES_DIR};
    options.save = heard.savePath;
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    const int status = kovahost::runHostRun(options, out, err);
    std::fclose(out);
    std::fclose(err);
    // hear is still registered while the modules unload, so a notification sent then would also
    // land in codes and fail the comparison.
    KovaHost::ModuleRegistry::instance().unloadAll();
    for (int code :
         {NOTIFY_FILE_PRE_SAVE, NOTIFY_POST_RENDERER_CHANGE, NOTIFY_RENDER_SETTINGS_CHANGED}) {
        // heard is a local, so its address must not stay registered past the test.
        UnRegisterNotification(hear, &heard, code);
    }
    EXPECT_EQ(status, 0);
    // Comparing the whole list checks the order and that no code came twice. The two actions give
    // 143 and 4096, the save 13.
    EXPECT_EQ(heard.codes, (std::vector<int>{143, 4096, 13}));
    // Guards the index 2 below, which is the entry for the save.
    ASSERT_EQ(heard.fileExisted.size(), 3u);
    EXPECT_FALSE(heard.fileExisted[2]); // nothing of the file was written before 13
    EXPECT_TRUE(std::filesystem::exists(heard.savePath));
    std::filesystem::remove_all(dir);
}

} // namespace
