#!/usr/bin/env python3
"""Writes the preview example set: main.kvscene (units and output settings, shared static
meshes, a plane, hair, particles, every light kind the preview knows, plain and multi
materials with scene names, both instancer kinds, a nested prop file, a rayserver instancer
over a crowd file and a declared asset), prop.kvscene and crowd.kvscene.
Run from this folder: python3 make_preview.py"""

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
  instances = List(0, List(0, """ + transform(5, 0, 0) + """, Vector(0, 0, 0), 0, crate_a));
}

Instancer2 rows {
  instances = List(List(0, """ + transform(0, 5, 0) + """, Vector(0, 0, 0), 0, crate_b));
}

"""
main += node("row_node", "rows", 0, 0, 0, "scene/props/rows")
main += """KovaScene prop_ref {
  filepath = "prop.kvscene";
}

GeomRayserverInstancer crowd {
  file = "crowd.kvscene";
  transforms_vector = List(""" + transform(0, -5, 0) + """);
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
