// A KovaScene node in the host stand-in over scene files written by hand in a folder of the
// test's own, and the pieces of scene text the tests put together.
#pragma once

#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "scene/sceneobject/kova_scene_object.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace KovaScene::testing {

inline const char* const kIdentity =
    "Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(0, 0, 0))";

// A transform that only moves by (x, y, z).
inline std::string offsetTransform(double x, double y, double z) {
    return "Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(" +
           std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + "))";
}

inline std::string nodeWith(const std::string& name, const std::string& geometry,
                            const std::string& transform = kIdentity,
                            const std::string& extra = "") {
    return "Node " + name + " {\n  transform = " + transform + ";\n  geometry = " + geometry +
           ";\n" + extra + "}\n";
}

class SceneObjectFiles : public ::testing::Test {
protected:
    void SetUp() override {
        object = new KovaSceneGeomObject;
        node = KovaHost::HostCore::instance().CreateObjectNode(object);
        node->SetName(u"shot");
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("kova_sceneobject_" +
                  std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override {
        KovaHost::HostCore::instance().resetScene();
        std::filesystem::remove_all(folder);
    }

    IParamBlock2* block() { return object->pblock2; }

    // Writes name with the units block first and returns its path.
    std::string write(const std::string& name, const std::string& body,
                      const char* upDir = "Vector(0, 0, 1)") {
        const std::filesystem::path path = folder / name;
        std::ofstream(path) << "SettingsUnitsInfo units {\n  scene_upDir = " << upDir << ";\n}\n"
                            << body;
        return path.string();
    }
    void usePath(const std::string& path) {
        block()->SetValue(pb_scenefilePath, 0, std::u16string(path.begin(), path.end()).c_str());
    }
    // Writes the scene and makes it the object's file.
    std::string use(const std::string& body, const char* upDir = "Vector(0, 0, 1)") {
        const std::string path =
            write("scene" + std::to_string(files_++) + ".kvscene", body, upDir);
        usePath(path);
        return path;
    }

    KovaSceneGeomObject* object = nullptr;
    INode* node = nullptr;
    std::filesystem::path folder;

private:
    int files_ = 0;
};

} // namespace KovaScene::testing
