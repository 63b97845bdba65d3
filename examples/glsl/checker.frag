#version 120
// An 8 x 8 checker of two colours over gl_TexCoord[0].
uniform vec3 colorA = vec3(0.9, 0.85, 0.7);
uniform vec3 colorB = vec3(0.15, 0.2, 0.35);
uniform float squares = 8.0;

void main()
{
    vec2 uv = gl_TexCoord[0].st * squares;
    bool odd = mod(floor(uv.x) + floor(uv.y), 2.0) >= 1.0;
    gl_FragColor = vec4(odd ? colorB : colorA, 1.0);
}
