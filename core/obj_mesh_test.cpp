/*
 * Builds small meshes, writes them to memory and checks the resulting OBJ text by line counts, by
 * chosen face lines and against a stored file. A last test checks how the mesh's tables grow.
 */
#include "core/obj_mesh.h"
#include "kova_source_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using KUtils::ObjMesh;

namespace {

std::string objText(const ObjMesh& mesh) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buffer, &size);
    mesh.writeObj(f);
    // The buffer and size are only dependable once the stream is flushed or closed, so the text is
    // copied after this. The buffer then belongs to the caller, who frees it.
    std::fclose(f);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

int countPrefix(const std::vector<std::string>& ls, const std::string& prefix) {
    int n = 0;
    for (const std::string& l : ls) {
        // Searching backwards from position 0 can match only at the start of the line. The
        // callers' trailing space keeps "v " from counting "vt" and "vn" lines.
        n += l.rfind(prefix, 0) == 0;
    }
    return n;
}

} // namespace

TEST(ObjMesh, BoxWithoutUVsOrNormals) {
    ObjMesh mesh(false, false);
    mesh.addBox(0, 0, 0, 1, 1, 1);
    EXPECT_EQ(mesh.vertices.count(), 24);
    const std::vector<std::string> ls = lines(objText(mesh));
    EXPECT_EQ(countPrefix(ls, "v "), 24);
    EXPECT_EQ(countPrefix(ls, "f "), 6);
    EXPECT_EQ(countPrefix(ls, "vt "), 0);
    EXPECT_EQ(countPrefix(ls, "vn "), 0);
    // An empty triangle section: its header is followed at once by the quads' header.
    auto faces = std::find(ls.begin(), ls.end(), "# Faces");
    ASSERT_NE(faces, ls.end());
    EXPECT_EQ(*(faces + 1), "# Quad Faces");
    EXPECT_EQ(*(faces + 2), "f 1 2 3 4");
}

TEST(ObjMesh, CornerForms) {
    struct Case {
        bool uvs, normals;
        const char* secondQuad;
    };
    // The second quad uses vertices 4 to 7, written as 5 to 8. Its UV and normal numbers are the
    // same, because each quad adds four of each.
    const Case cases[] = {{true, true, "f 5/5/5 6/6/6 7/7/7 8/8/8"},
                          {false, true, "f 5//5 6//6 7//7 8//8"},
                          {true, false, "f 5/5 6/6 7/7 8/8"}};
    for (const Case& c : cases) {
        ObjMesh mesh(c.uvs, c.normals);
        mesh.addBox(0, 0, 0, 1, 1, 1);
        const std::vector<std::string> ls = lines(objText(mesh));
        EXPECT_EQ(countPrefix(ls, "vt "), c.uvs ? 24 : 0);
        EXPECT_EQ(countPrefix(ls, "vn "), c.normals ? 24 : 0);
        auto quads = std::find(ls.begin(), ls.end(), "# Quad Faces");
        ASSERT_NE(quads, ls.end());
        // One line past the header is the first quad, two lines past it the second.
        EXPECT_EQ(*(quads + 2), c.secondQuad);
    }
}

TEST(ObjMesh, WholeTextOfABoxMatchesTheHandWrittenFile) {
    ObjMesh mesh(false, false);
    mesh.addBox(0, 0, 0, 1, 2, 3);
    // Opened as binary so that the comparison sees the stored bytes, line ends included.
    std::ifstream in(KOVA_SOURCE_DIR "/core/testdata/box_0_0_0_1_2_3.obj", std::ios::binary);
    ASSERT_TRUE(in) << "missing core/testdata/box_0_0_0_1_2_3.obj";
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(objText(mesh), expected.str());
}

TEST(ObjMesh, TablesDoubleFromTheFirstRequest) {
    ObjMesh mesh(false, false);
    mesh.addQuad({0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0});
    EXPECT_EQ(mesh.quads.capacity(), 1);
    // Vertices are appended singly, so the capacity goes 1, 2, 4, and the fifth vertex below makes
    // it 8.
    EXPECT_EQ(mesh.vertices.capacity(), 4);
    mesh.addQuad({0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0});
    EXPECT_EQ(mesh.quads.capacity(), 2);
    EXPECT_EQ(mesh.vertices.capacity(), 8);
}
