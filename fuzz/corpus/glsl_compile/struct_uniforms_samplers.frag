struct Light { vec3 color; float power[2]; };
struct Scene { Light key; int count; };
uniform Scene scene;
uniform sampler2D map;
vec4 look(sampler2D s, vec2 at) { return texture2D(s, at); }
void main() { gl_FragColor = look(map, gl_TexCoord[0].st); }
