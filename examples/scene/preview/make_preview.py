#!/usr/bin/env python3
"""Writes the preview example set: main.kvscene (units and output settings, shared static
meshes, a plane, hair, particles, every light kind the preview knows, plain and multi
materials with scene names, both instancer kinds, a nested prop file, a rayserver instancer
over a crowd file and a declared asset), prop.kvscene and crowd.kvscene.
Run from this folder: python3 make_preview.py"""

import struct

IDENTITY = "Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1))"


def transform(x, y, z):
    return f"Transform({IDENTITY}, Vector({x}, {y}, {z}))"


def box_mesh(name, size):
    s = size / 2
    corners = [(x, y, z) for z in (-s, s) for y in (-s, s) for x in (-s, s)]
    faces = [0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
             2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5]
    vertices = ", ".join(f"Vector({x}, {y}, {z})" for x, y, z in corners)
    return (f"GeomStaticMesh {name} {{\n"
            f"  vertices = ListVector({vertices});\n"
            f"  faces = ListInt({', '.join(map(str, faces))});\n"
            f"}}\n\n")


def node(name, geometry, x, y, z, scene_name=None, extra=""):
    text = f"Node {name} {{\n  transform = {transform(x, y, z)};\n  geometry = {geometry};\n"
    if scene_name:
        text += f'  scene_name = ListString("{name}", "{scene_name}");\n'
    return text + extra + "}\n\n"


def channel(cid, related, flags, element_size, data):
    return (cid, related, flags, element_size, len(data) // element_size, data)


def voxel_block(channels):
    out = struct.pack("<I", len(channels))
    for cid, related, flags, size, count, _ in channels:
        out += struct.pack("<IIHHI", size, count, cid, related, flags)
    for *_, data in channels:
        out += data
    for cid, related, flags, size, count, data in channels:
        total = cid + related + flags + size + count
        whole = len(data) - len(data) % 4
        total += sum(struct.unpack("<%dI" % (whole // 4), data[:whole]))
        total += sum(data[whole:])
        out += struct.pack("<I", total & 0xFFFFFFFF)
    return out


def kvmesh(voxels):
    """voxels: (block, flags, box minimum, box maximum) of one frame."""
    out = b"kvmesh\0" + struct.pack("<I", 4096)
    table_field = len(out)
    out += struct.pack("<Q", 0)
    offsets = []
    for block, *_ in voxels:
        offsets.append(len(out))
        out += block
    out = out[:table_field] + struct.pack("<Q", len(out)) + out[table_field + 8:]
    out += struct.pack("<I", len(voxels))
    for offset, (block, flags, low, high) in zip(offsets, voxels):
        out += struct.pack("<Q3f3fI", offset, *low, *high, flags)
    return out + struct.pack("<I", 0)


def vectors(points):
    return b"".join(struct.pack("<3f", *p) for p in points)


def ints(values):
    return struct.pack("<%di" % len(values), *values)


# The rock: an octahedron as its preview voxel, and two tufts of grass as hair voxels.
rock_points = [(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1.5), (0, 0, 0)]
rock_faces = [0, 2, 4, 2, 1, 4, 1, 3, 4, 3, 0, 4, 2, 0, 5, 1, 2, 5, 3, 1, 5, 0, 3, 5]
rock = voxel_block([channel(0, 1, 1, 12, vectors(rock_points)),
                    channel(1, 0, 2, 12, ints(rock_faces))])
tufts = []
for x in (-0.6, 0.6):
    points = [(x + dx, dy, 0.3 * k) for dx, dy in ((0, 0), (0.1, 0.1), (-0.1, 0.05))
              for k in range(4)]
    tufts.append(voxel_block([channel(14, 15, 1, 12, vectors(points)),
                              channel(15, 14, 0, 4, ints([4, 4, 4]))]))
with open("rock.kvmesh", "wb") as out:
    out.write(kvmesh([(rock, 2, (-1, -1, 0), (1, 1, 1.5))] +
                     [(t, 4, (-1, -1, 0), (1, 1, 1)) for t in tufts]))


main = """// The preview example: what the viewport preview makes of a scene (kova scene preview).
// Written by make_preview.py.
SettingsUnitsInfo units {
  scene_upDir = Vector(0, 0, 1);
  meters_scale = 0.01;
  photometric_scale = 0.002;
  seconds_scale = 1;
  frames_scale = 24;
}

SettingsOutput output {
  anim_start = 0;
  anim_end = 2;
  frame_start = 1;
  frames_per_second = 24;
}

"""
main += box_mesh("crate_mesh", 1.0)
def grid_mesh(name, cells, size):
    step = size / cells
    points = [(x * step - size / 2, y * step - size / 2, 0.2 * ((x + y) % 2))
              for y in range(cells + 1) for x in range(cells + 1)]
    faces = []
    for y in range(cells):
        for x in range(cells):
            a = y * (cells + 1) + x
            faces += [a, a + 1, a + cells + 2, a, a + cells + 2, a + cells + 1]
    vertices = ", ".join(f"Vector({x:g}, {y:g}, {z:g})" for x, y, z in points)
    return (f"GeomStaticMesh {name} {{\n"
            f"  vertices = ListVector({vertices});\n"
            f"  faces = ListInt({', '.join(map(str, faces))});\n"
            f"}}\n\n")


main += grid_mesh("terrain_mesh", 8, 6.0)
main += node("terrain", "terrain_mesh", -6, 6, 0, "scene/ground/terrain")
main += """GeomMeshFile rock_file {
  file = "rock.kvmesh";
}

"""
main += node("rock", "rock_file", 3, 3, 0, "scene/props/rock")
# A crate that moves over three time keys.
main += ("Node mover {\n  transform = interpolate((0, " + transform(-4, -2, 0) + "), (1, " +
         transform(-4, 0, 0) + "), (2, " + transform(-2, 0, 0) + "));\n"
         "  geometry = crate_mesh;\n}\n\n")
# An instancer whose list changes at time 1.
main += ("Instancer keyed {\n  instances = interpolate((0, List(0, List(0, " + transform(8, 0, 0) +
         ", 0, crate_a))), (1, List(1, List(0, " + transform(8, 2, 0) + ", 0, crate_a), List(1, " +
         transform(8, 4, 0) + ", 0, crate_a))));\n}\n\n")
main += node("crate_a", "crate_mesh", 0, 0, 0.5, "scene/props/crates")
main += node("crate_b", "crate_mesh", 2, 0, 0.5, "scene/props/crates")
main += """GeomPlane ground_plane {}

"""
main += node("ground", "ground_plane", 0, 0, 0, "scene/ground")
main += """GeomMayaHair fur {
  hair_vertices = ListVector(Vector(0, 0, 0), Vector(0, 0, 1), Vector(1, 0, 0), Vector(1, 0, 1));
  num_hair_vertices = ListInt(2, 2);
}

"""
main += node("furry", "fur", 0, 3, 0)
main += """GeomParticleSystem sparks {
  positions = ListVector(Vector(0, 0, 1), Vector(0.5, 0, 1.2), Vector(1, 0, 1.4));
  radius = 0.05;
}

"""
main += node("spark_node", "sparks", -2, 0, 0)
main += """LightOmni omni_light {
  transform = """ + transform(0, 0, 5) + """;
}

"""
main += node("lamp", "omni_light", 0, 0, 5)
main += node("nothing", "missing_geometry_name_is_a_string", 0, 0, 0).replace(
    "geometry = missing_geometry_name_is_a_string;", 'geometry = "not an object";')

lights = [
    ("LightRectangle", "rect_light", "u_size = 2;\n  v_size = 1;"),
    ("LightSphere", "sphere_light", "radius = 0.5;"),
    ("LightDirect", "direct_light", "beamRadius = 3;"),
    ("LightDirectMax", "direct_max_light", "fallsize = 4;"),
    ("LightDirectModo", "direct_modo_light", "beamRadius = 5;"),
    ("LightSpot", "spot_light", "coneAngle = 0.6;"),
    ("LightSpotMax", "spot_max_light", "fallsize = 45;"),
    ("LightIES", "ies_light", ""),
    ("LightIESMax", "ies_max_light", ""),
    ("LightDome", "dome_light", "dome_spherical = 1;\n  dome_targetRadius = 100;\n  dome_emitRadius = 150;"),
    ("SunLight", "sun", "photon_radius = 2;"),
    ("LightAmbient", "ambient_light", ""),
    ("LightOmniMax", "omni_max_light", ""),
    ("MayaLightDirect", "maya_direct_light", ""),
    ("LightMesh", "mesh_light", ""),
]
for kind, name, body in lights:
    main += f"{kind} {name} {{\n  transform = {transform(0, 0, 4)};\n  {body}\n}}\n\n"
main += """LightSphere disabled_light {
  enabled = 0;
  radius = 1;
}

MtlSingleBRDF red {
  scene_name = ListString("red", "scene/materials/paint");
}

MtlSingleBRDF blue {
  scene_name = ListString("blue", "scene/materials/paint");
}

MtlMulti crate_multi {
  mtls_list = List(red, blue, plain);
  scene_name = ListString("crate_multi", "scene/materials/multi");
}

Mtl plain {}

Instancer scatter {
  instances = List(0, List(0, """ + transform(5, 0, 0) + """, Vector(0, 0, 0), crate_a),
                   List(1, """ + transform(6.5, 0, 0) + """, Vector(0, 0, 0), crate_a));
}

Instancer2 rows {
  instances = List(0, """ + ", ".join(
    "List(" + str(i) + ", " + transform(i * 1.5, 5, 0) + ", Vector(0, 0, 0), crate_b)"
    for i in range(4)) + """);
}

"""
main += node("row_node", "rows", 0, 0, 0, "scene/props/rows")
main += """KovaScene prop_ref {
  filepath = "prop.kvscene";
}

GeomRayserverInstancer crowd {
  file = "crowd.kvscene";
  transforms_vector = ListVector(""" + ", ".join(
    f"Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1), Vector({x}, -5, 0)" for x in (-3, 0, 3)) + """);
}

"""
main += node("crowd_node", "crowd", 0, 0, 0)
main += """KovaSceneAsset crate_asset {
  asset_name = "Crates";
  asset_type = 0;
  asset_plugins = List(crate_a, crate_b);
  asset_param_definition = List(
    List("size", ListString("plugin_name=crate_a", "parameter_name=transform", "label=Size")),
    List("colour", ListString("plugin_name=red", "parameter_name=missing")),
    List(" ", ListString("x=1")));
}
"""

prop = """// A prop nested by main.kvscene's prop_ref. Written by make_preview.py.
"""
prop += box_mesh("prop_mesh", 0.5)
prop += node("prop_box", "prop_mesh", 0, 0, 0.25, "scene/props/nested")

crowd = """// The crowd of main.kvscene's rayserver instancer. Written by make_preview.py.
"""
crowd += box_mesh("person_mesh", 0.3)
crowd += node("person_a", "person_mesh", 0, 0, 0)
crowd += node("person_b", "person_mesh", 1, 0, 0)
crowd += """LightSphere crowd_light {
  radius = 0.2;
}
"""

for name, text in (("main.kvscene", main), ("prop.kvscene", prop), ("crowd.kvscene", crowd)):
    with open(name, "w") as out:
        out.write(text)
